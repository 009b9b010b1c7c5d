// The coding schedule, stated as tables: per coded frame in coding order its display
// number, slice type, nal_ref_idc, hierarchy level, QP and picture order counts.
#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>
#include <memory>
#include <string>
#include <vector>

#include "global.h"
#include "input_config.h"
#include "poc.h"
#include "seq_structure.h"

using namespace quill;
using namespace quill::pack;

namespace {

// The defaulted comparison lets a whole schedule be checked as one vector, so a missing or swapped
// frame fails as surely as a wrong value.
struct Row {
  int frame_no;
  char type;  // P B I S(P) s(I)
  int nal_ref_idc;
  int level;
  int qp;
  bool operator==(const Row &) const = default;
};

// Used by the test framework to print rows when two schedules differ.
std::ostream &operator<<(std::ostream &os, const Row &r) {
  return os << "{" << r.frame_no << "," << r.type << "," << r.nal_ref_idc << "," << r.level << "," << r.qp << "}";
}

// The slice type is the index into the string, P = 0 up to s = 4, so t must stay within that
// range.
char type_letter(int t) { return "PBISs"[t]; }

struct Layer {
  std::unique_ptr<InputConfig> inp = std::make_unique<InputConfig>();
  std::unique_ptr<VideoState> vid = std::make_unique<VideoState>();
  Layer() {
    InputConfig &i = *inp;
    i.FramesToBeEncoded = 9;
    i.FrmStructBufferLength = 16;
    // The five slice types have different QPs, so an expected row also shows which parameter its
    // QP came from.
    i.QPISlice = 28;
    i.QPPSlice = 30;
    i.QPBSlice = 32;
    i.QPSPSlice = 29;
    i.QPSISlice = 27;
    i.NumberReferenceFrames = 2;
    i.NumberOfViews = 1;
    i.OutputBitDepthLuma = 8;
    vid->p_Inp = inp.get();
    vid->FrameSizeInMbs = 99;
    vid->max_frame_num = 256;
  }
  // Releases what init_seq_structure, init_gop_structure and build_view_order attached to the
  // VideoState. Tests that skip some of these calls leave the matching pointers null.
  ~Layer() {
    free_seq_structure(vid->seq_structure);
    free_gop_structure(vid.get());
    free(vid->view_component_order);
  }

  // Runs the schedule the way the frame loop does and returns the frames in coding order.
  std::vector<Row> run() {
    int64_t bytes = 0;
    // The structure is kept in the VideoState too, so tests can look up entries after run() and
    // the destructor can free it.
    SeqStructure *s = vid->seq_structure = init_seq_structure(vid.get(), inp.get(), &bytes);
    std::vector<Row> rows;
    for (int i = 0; i < inp->FramesToBeEncoded; ++i) {
      // Frames below fill_mark have been scheduled already. The ring is filled further only when
      // the loop reaches that mark, and before the entry is looked up.
      if (i >= s->fill_mark) fill_frame_ring(vid.get(), inp.get(), s, inp->FrmStructBufferLength, inp->FramesToBeEncoded);
      const FrameEntry *e = frame_entry(s, i);
      // The values are copied out, as a later fill may reuse the ring entry behind the pointer.
      rows.push_back({e->frame_no, type_letter(e->type), e->nal_ref_idc, e->level, e->qp});
    }
    return rows;
  }
};

TEST(Schedule, IPP) {
  Layer l;
  l.inp->FramesToBeEncoded = 4;
  EXPECT_EQ(l.run(), (std::vector<Row>{{0, 'I', 3, 0, 28}, {1, 'P', 2, 0, 30}, {2, 'P', 2, 0, 30}, {3, 'P', 2, 0, 30}}));
}

TEST(Schedule, OneNonReferenceBBetweenReferences) {
  Layer l;
  l.inp->FramesToBeEncoded = 5;
  l.inp->NumberBFrames = 1;
  // Each B is coded after the P that follows it in display order, since it predicts from both
  // sides: 0, 2, 1, 4, 3.
  EXPECT_EQ(l.run(), (std::vector<Row>{{0, 'I', 3, 0, 28}, {2, 'P', 2, 0, 30}, {1, 'B', 0, 2, 32}, {4, 'P', 2, 0, 30},
                                       {3, 'B', 0, 2, 32}}));
}

TEST(Schedule, ReferenceBWithBReferencePictures) {
  Layer l;
  l.inp->FramesToBeEncoded = 3;
  l.inp->NumberBFrames = 1;
  l.inp->BReferencePictures = 1;
  l.inp->BRefPicQPOffset = -1;
  // As a reference, the B gets nal_ref_idc 1 and the QP offset: 32 - 1 = 31.
  EXPECT_EQ(l.run(), (std::vector<Row>{{0, 'I', 3, 0, 28}, {2, 'P', 2, 0, 30}, {1, 'B', 1, 2, 31}}));
}

TEST(Schedule, DyadicHierarchyOfSevenB) {
  Layer l;
  l.inp->NumberBFrames = 7;
  l.inp->HierarchicalCoding = 2;
  const std::vector<Row> rows = l.run();
  std::vector<int> order, levels;
  for (const Row &r : rows) {
    order.push_back(r.frame_no);
    levels.push_back(r.level);
  }
  // The gap is halved level by level: 4 between 0 and 8, then 2 and 6, then the odd frames. A
  // whole level is coded before the next one begins, so both neighbours of a B are ready when it
  // is coded.
  EXPECT_EQ(order, (std::vector<int>{0, 8, 4, 2, 6, 1, 3, 5, 7}));
  EXPECT_EQ(levels, (std::vector<int>{0, 0, 1, 2, 2, 3, 3, 3, 3}));
  EXPECT_EQ(rows[1].nal_ref_idc, 2);
  EXPECT_EQ(rows[2].nal_ref_idc, 1);  // inner levels are references
  EXPECT_EQ(rows[8].nal_ref_idc, 0);  // the last level is not
}

TEST(Schedule, IntraAndIdrPeriods) {
  Layer l;
  l.inp->FramesToBeEncoded = 8;
  l.inp->IntraPeriod = 3;
  l.inp->IDRPeriod = 6;
  EXPECT_EQ(l.run(), (std::vector<Row>{{0, 'I', 3, 0, 28}, {1, 'P', 2, 0, 30}, {2, 'P', 2, 0, 30}, {3, 'I', 2, 0, 28},
                                       {4, 'P', 2, 0, 30}, {5, 'P', 2, 0, 30}, {6, 'I', 3, 0, 28}, {7, 'P', 2, 0, 30}}));
  EXPECT_TRUE(frame_entry(l.vid->seq_structure, 6)->idr_flag);
  EXPECT_FALSE(frame_entry(l.vid->seq_structure, 3)->idr_flag);
}

TEST(Schedule, ExplicitGopString) {
  Layer l;
  l.inp->FramesToBeEncoded = 5;
  l.inp->NumberBFrames = 3;
  l.inp->HierarchicalCoding = 3;
  // Each group gives slice type and position, then R for a reference or E for a non-reference with
  // its QP offset. Positions count from 0 inside the gap, so B1 is frame 2, B0 frame 1 and B2
  // frame 3; E2 gives QP 32 + 2 = 34.
  snprintf(l.inp->ExplicitHierarchyFormat, sizeof l.inp->ExplicitHierarchyFormat, "B1R0B0E2B2E2");
  // The group structure has to be allocated before the string is parsed into it, and both must
  // happen before run() builds the schedule.
  init_gop_structure(l.vid.get(), l.inp.get());
  parse_explicit_hierarchy(l.vid.get(), l.inp.get());
  EXPECT_EQ(l.run(), (std::vector<Row>{{0, 'I', 3, 0, 28}, {4, 'P', 2, 0, 30}, {2, 'B', 1, 1, 32}, {1, 'B', 0, 2, 34},
                                       {3, 'B', 0, 2, 34}}));
}

TEST(ExplicitGop, TemporalLayerAfterLongQpAndAtTheEnd) {
  Layer l;
  l.inp->NumberBFrames = 2;
  // The first frame has a two-digit QP offset before its T field, and the second T field is the
  // last thing in the string; neither may disturb the parsing.
  snprintf(l.inp->ExplicitHierarchyFormat, sizeof l.inp->ExplicitHierarchyFormat, "B0R12T1B1E0T2");
  init_gop_structure(l.vid.get(), l.inp.get());
  parse_explicit_hierarchy(l.vid.get(), l.inp.get());
  EXPECT_EQ(l.inp->NumberBFrames, 2);
  EXPECT_EQ(l.vid->gop_structure[0].qp_offset, 12);
  EXPECT_EQ(l.vid->gop_structure[0].temporal_layer, 1);
  EXPECT_EQ(l.vid->gop_structure[1].temporal_layer, 2);
}

// message is matched as a regular expression, hence the escaped brackets in the table's range
// message.
struct GopErrorCase {
  const char *text;
  int bframes;
  const char *message;
};

class ExplicitGopErrors : public testing::TestWithParam<GopErrorCase> {};

TEST_P(ExplicitGopErrors, EndWithMessageAndCode400) {
  const GopErrorCase &c = GetParam();
  Layer l;
  l.inp->NumberBFrames = c.bframes;
  snprintf(l.inp->ExplicitHierarchyFormat, sizeof l.inp->ExplicitHierarchyFormat, "%s", c.text);
  init_gop_structure(l.vid.get(), l.inp.get());
  // An exit status keeps only the low eight bits, so code 400 arrives as 144.
  EXPECT_EXIT(parse_explicit_hierarchy(l.vid.get(), l.inp.get()), testing::ExitedWithCode(400 & 255), c.message);
}

// With two B frames the valid positions are 0 and 1. The last string has a third frame at position
// 2, which is out of range as well, yet the message about the total number is expected, so the
// count is checked first.
INSTANTIATE_TEST_SUITE_P(
    Table, ExplicitGopErrors,
    testing::Values(GopErrorCase{"X0R0", 2, "Slice Type invalid in ExplicitHierarchyFormat param"},
                    GopErrorCase{"", 2, "ExplicitHierarchyFormat is empty"},
                    GopErrorCase{"BR0", 2, "Slice Type needs to be followed by Display Order"},
                    GopErrorCase{"B5R0", 2, "Invalid Frame Order value. Frame position needs to be in \\[0,1\\] range"},
                    GopErrorCase{"B0R0B0E1", 2, "Frame Order value 0 in frame 1 already used for enhancement frame 0"},
                    GopErrorCase{"B0X0", 2, "Reference_IDC invalid"},
                    GopErrorCase{"B0R", 2, "Reference_IDC needs to be followed by QP"},
                    GopErrorCase{"B0R0B1E0B2E0", 2, "Total number of frames in Enhancement GOP"}));

TEST(Poc, FrameSkipAndFieldCoding) {
  Layer l;
  l.inp->FrameSkip = 1;
  l.inp->PicInterlace = 1;
  FrameEntry e{};
  e.frame_no = 3;
  compute_poc(l.vid.get(), l.inp.get(), &e);
  // Each displayed frame counts two order steps and FrameSkip 1 doubles the distance: 3 * (1 + 1)
  // * 2 = 12. The bottom field follows one later, and the frame takes the smaller of the two.
  EXPECT_EQ(l.vid->toppoc, 12);
  EXPECT_EQ(l.vid->bottompoc, 13);
  EXPECT_EQ(l.vid->framepoc, 12);
  e.idr_flag = 1;
  compute_poc(l.vid.get(), l.inp.get(), &e);
  // An IDR picture restarts the count at 0, although its display number is still 3.
  EXPECT_EQ(l.vid->toppoc, 0);
}

TEST(Poc, InitParameters) {
  Layer l;
  l.inp->NumberBFrames = 1;
  init_poc(l.vid.get());
  // With one B between references, consecutive references lie 2 * (1 + 1) = 4 apart, and the B
  // lies one frame, or 2, before the reference coded ahead of it.
  EXPECT_EQ(l.vid->offset_for_non_ref_pic, -2);
  EXPECT_EQ(l.vid->offset_for_ref_frame[0], 4);
}

TEST(Poc, Type1DeltaIsZeroForReferenceFramesInDisplayOrder) {
  Layer l;
  l.inp->PicOrderCntType = 1;
  init_poc(l.vid.get());
  for (int f = 0; f < 6; ++f) {
    FrameEntry e{};
    e.frame_no = f;
    e.idr_flag = f == 0;
    e.nal_ref_idc = f == 0 ? 3 : 2;
    // The expected order count is derived from frame_num, so it is set before the call. Without B
    // frames it rises with the display number, the prediction is exact and no delta remains.
    l.vid->frame_num = f;
    compute_poc_type1(l.vid.get(), l.inp.get(), &e);
    EXPECT_EQ(l.vid->delta_pic_order_cnt[0], 0) << "frame " << f;
  }
}

TEST(ViewOrder, JointTextureDepthOrders) {
  struct Case {
    int views;
    const char *order;
    std::vector<int> expected;
  };
  // Texture of view v is written as v and depth as -(v + 1), so that depth of view 0 differs from
  // texture of view 0. With an empty order string all textures come first, then all depth views.
  const Case cases[] = {
      {2, "T0D0T1D1", {0, -1, 1, -2}},
      {3, "T0D0T1D1T2D2", {0, -1, 1, -2, 2, -3}},
      {1, "T0D0", {0, -1}},
      {2, "", {0, 1, -1, -2}},
  };
  for (const Case &c : cases) {
    Layer tex, dep;
    for (Layer *l : {&tex, &dep}) {
      l->inp->NumberOfViews = c.views;
      for (int v = 0; v < c.views; ++v) l->inp->ViewCodingOrder[v] = v;
    }
    snprintf(tex.inp->ThreeDVCodingOrder, sizeof tex.inp->ThreeDVCodingOrder, "%s", c.order);
    dep.vid->is_depth = 1;
    // The joint order is set in the texture layer's parameters only; the depth layer reads it
    // through this pointer.
    dep.vid->p_OtherInp = tex.inp.get();
    build_view_order(dep.vid.get(), dep.inp.get());
    std::vector<int> got(dep.vid->view_component_order, dep.vid->view_component_order + dep.vid->view_component_count);
    EXPECT_EQ(got, c.expected) << c.order;
  }
}

TEST(ViewOrder, InvalidJointOrderEndsWith200) {
  // One string has a separator, one names view 5 of two views, and one starts with a letter that
  // is neither T nor D.
  for (const char *bad : {"T0-D0", "T0D5", "X0"}) {
    Layer tex, dep;
    tex.inp->NumberOfViews = dep.inp->NumberOfViews = 2;
    dep.inp->ViewCodingOrder[1] = tex.inp->ViewCodingOrder[1] = 1;
    snprintf(tex.inp->ThreeDVCodingOrder, sizeof tex.inp->ThreeDVCodingOrder, "%s", bad);
    dep.vid->is_depth = 1;
    dep.vid->p_OtherInp = tex.inp.get();
    EXPECT_EXIT(build_view_order(dep.vid.get(), dep.inp.get()), testing::ExitedWithCode(200),
                "The format of joint coding order is invalid.") << bad;
  }
}

TEST(ViewComponents, NonBaseViewWithForwardReferencesCodesIntraAsP) {
  Layer l;
  l.inp->FramesToBeEncoded = 3;
  l.inp->NumberOfViews = 2;
  l.inp->IntraPeriod = 2;
  l.inp->ViewCodingOrder[1] = 1;
  l.inp->num_anchor_refs_l0[1] = 1;
  l.inp->anchor_ref_l0[1][0] = 0;
  l.inp->num_non_anchor_refs_l0[1] = 1;
  l.inp->non_anchor_ref_l0[1][0] = 0;
  // Fills the ring with the base schedule, from which view_entry then gives the entry for a frame
  // and view.
  l.run();
  SeqStructure *s = l.vid->seq_structure;
  const FrameEntry *base0 = view_entry(s, 0, 0, 2), *view0 = view_entry(s, 0, 1, 2);
  EXPECT_EQ(base0->type, I_SLICE);
  // The base frame is intra, but view 1 has a forward reference to view 0 and can predict from it,
  // so it is coded as P. base_type keeps the type of the base schedule.
  EXPECT_EQ(view0->type, P_SLICE);
  EXPECT_EQ(view0->base_type, I_SLICE);
  EXPECT_EQ(view0->nal_ref_idc, 2);
  EXPECT_EQ(view0->view_id, 1);
  EXPECT_TRUE(base0->anchor_pic_flag && base0->inter_view_flag);
  // No view refers to view 1, so it is not marked for inter-view use, unlike the base view.
  EXPECT_FALSE(view0->inter_view_flag);
  EXPECT_FALSE(view_entry(s, 1, 0, 2)->anchor_pic_flag);  // frame 1: not a multiple of IntraPeriod
  EXPECT_TRUE(view_entry(s, 2, 0, 2)->anchor_pic_flag);
}

TEST(ExplicitSequence, ReadsRecordsAndRefusesNonIntraStart) {
  const std::string path = testing::TempDir() + "explicit_seq.txt";
  FILE *f = std::fopen(path.c_str(), "w");
  std::fputs("Sequence\nFrameCount : 2\nFrame\n{\n SeqNumber : 0\n SliceType : I\n IDRPicture : 1\n}\n"
             "Frame\n{\n SeqNumber : 2\n SliceType : P\n Reference : 2\n}\n", f);
  std::fclose(f);
  Layer l;
  snprintf(l.inp->ExplicitSeqFile, sizeof l.inp->ExplicitSeqFile, "%s", path.c_str());
  // Opening already reads the header, so the frame count is known before any record is read.
  open_explicit_seq_file(l.vid.get(), l.inp.get());
  ExplicitSeqInfo *seq = l.vid->expSeq;
  ASSERT_EQ(seq->frame_count, 2);
  // Each call reads the next record from the open file, so the calls have to follow the order of
  // the records.
  ReadExplicitSeqFile(seq, seq->file, 0);
  ReadExplicitSeqFile(seq, seq->file, 1);
  EXPECT_EQ(seq->info[0].slice_type, I_SLICE);
  EXPECT_EQ(seq->info[0].idr_picture, 1);
  // The first record has no Reference line; an IDR picture gets 3 by itself.
  EXPECT_EQ(seq->info[0].reference, 3);
  EXPECT_EQ(seq->info[1].seq_number, 2);
  EXPECT_EQ(seq->info[1].reference, 2);
  FrameEntry e{};
  fill_entry_from_explicit(&seq->info[1], l.inp.get(), &e, 1);
  EXPECT_EQ(e.frame_no, 2);
  // The record gives no QP, so the P slice takes the configured 30.
  EXPECT_EQ(e.qp, 30);
  // Closed before the same path is rewritten below and opened again with new contents.
  close_explicit_seq_file(l.vid.get());

  f = std::fopen(path.c_str(), "w");
  std::fputs("Sequence\nFrameCount : 1\nFrame\n{\n SeqNumber : 0\n SliceType : P\n}\n", f);
  std::fclose(f);
  open_explicit_seq_file(l.vid.get(), l.inp.get());
  // The message goes to standard output (sent to the error stream here, where the death
  // test looks); the run ends through the reporting exit (-1).
  EXPECT_EXIT(
      {
        dup2(2, 1);
        ReadExplicitSeqFile(l.vid->expSeq, l.vid->expSeq->file, 0);
      },
      testing::ExitedWithCode(255), "ReadExplicitSeqFile : First coded picture needs to be Intra.");
  // The exit happened in the child process only, so the sequence opened here is still held and has
  // to be closed.
  close_explicit_seq_file(l.vid.get());
}

}  // namespace
