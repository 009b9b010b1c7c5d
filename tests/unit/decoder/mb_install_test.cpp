// The slice routine installer: for every slice type (and one outside the
// coded range), entropy mode, chroma format, colour-plane coding, frame/MBAFF
// structure and 3D flag, every routine slot of the slice is set, so that no
// slice data can call through an empty slot; a slot the slice cannot use
// refuses the slice with a message naming the slot (code 500).
#include <gtest/gtest.h>


#include "bit_reader.h"
#include "cabac_decode.h"
#include "decoder_records.h"
#include "mb_layer.h"
#include "parset_read.h"
#include "recon_mb.h"

using namespace quill;
using namespace quill::play;

namespace {

// Builds a minimal slice on the stack, runs install_slice_routines on it and inspects or calls the
// function pointers it leaves behind. A scene wires the picture state, parameter sets, partitions
// and one macroblock to each other, and its constructor arguments are the inputs that the tests
// vary. Any further change to a slice flag has to come before the install call. One test walks the
// combinations looking for null slots, one compares chosen slots with the expected routines, and
// one calls slots that must end the process.
struct InstallScene {
  VideoState vid{};
  LayerBuffers buf{};
  SeqParamSet sps{};
  PicParamSet pps{};
  Slice slice{};
  DataPartition parts[3]{};
  ArithDecoder engines[3]{};
  Macroblock mb{};
  InstallScene(int slice_type, int cabac, int chroma, int separate, int mbaff, int depth) {
    vid.cur_buf = &buf;
    // The buffer holds a single macroblock, so only index 0 of mb_data is valid.
    buf.mb_data = &mb;
    sps.chroma_format_idc = chroma;
    sps.separate_colour_plane_flag = separate;
    pps.entropy_coding_mode_flag = cabac;
    slice.p_Vid = &vid;
    slice.active_sps = &sps;
    slice.active_pps = &pps;
    slice.slice_type = slice_type;
    slice.mb_aff_frame_flag = mbaff;
    slice.is_depth = depth;
    // The flag is the opposite of is_depth: a scene with depth 0 has it set, which is why the P
    // slice below expects disparity_block_mean while the depth scene expects disparity_none.
    slice.depth_based_mvp_flag = !depth;
    slice.direct_spatial_mv_pred_flag = 1;
    slice.partArr = parts;
    // Each of the three partitions gets an arithmetic decoder of its own, so none is left with a
    // null de_cabac.
    for (int i = 0; i < 3; ++i) parts[i].de_cabac = &engines[i];
    slice.mot_ctx = create_contexts_MotionInfo();
    slice.tex_ctx = create_contexts_TextureInfo();
    mb.slice = &slice;
    mb.p_Vid = &vid;
  }
  // Only the two context sets are released here; everything else the slice points to is a member
  // of the scene and goes with it.
  ~InstallScene() {
    free_contexts_MotionInfo(slice.mot_ctx);
    free_contexts_TextureInfo(slice.tex_ctx);
  }
  // A copy would keep pointers into the source scene, and both destructors would free the same
  // contexts.
  InstallScene(const InstallScene &) = delete;
  InstallScene &operator=(const InstallScene &) = delete;
};

}  // namespace

TEST(MbInstall, EverySlotIsSetForEverySliceKind) {
  // Types 0 to 4 are the coded ones and 5 lies outside them. Separate planes are tried only with
  // chroma 3, which gives 3 + 2 = 5 chroma settings and 6 * 2 * 5 * 2 * 2 = 240 scenes.
  for (int type = 0; type <= 5; ++type)
    for (int cabac = 0; cabac < 2; ++cabac)
      for (int chroma = 0; chroma < 4; ++chroma)
        for (int separate = 0; separate < (chroma == 3 ? 2 : 1); ++separate)
          for (int mbaff = 0; mbaff < 2; ++mbaff)
            for (int depth = 0; depth < 2; ++depth) {
              // A new scene for each combination, so a slot filled by an earlier one cannot hide a
              // slot this one leaves empty.
              InstallScene sc(type, cabac, chroma, separate, mbaff, depth);
              install_slice_routines(&sc.slice);
              const Slice &s = sc.slice;
              // The slots have different function types, so they are cast to one pointer type for
              // a single loop. Failures print the position in this list: slot 13, for example, is
              // mv_predict. A new slot needs an entry here to be covered.
              const void *slots[] = {
                  reinterpret_cast<const void *>(s.read_mb_coefficients),
                  reinterpret_cast<const void *>(s.reconstruct_mb_component),
                  reinterpret_cast<const void *>(s.more_slice_data),
                  reinterpret_cast<const void *>(s.read_mb_motion),
                  reinterpret_cast<const void *>(s.parse_macroblock),
                  reinterpret_cast<const void *>(s.map_mb_type),
                  reinterpret_cast<const void *>(s.read_depth_intra_mode),
                  reinterpret_cast<const void *>(s.init_ref_lists),
                  reinterpret_cast<const void *>(s.predict_chroma_intra),
                  reinterpret_cast<const void *>(s.cbp_codes[0].data()),
                  reinterpret_cast<const void *>(s.cbp_codes[1].data()),
                  reinterpret_cast<const void *>(s.derive_direct_motion),
                  reinterpret_cast<const void *>(s.inherit_texture_motion),
                  reinterpret_cast<const void *>(s.mv_predict),
                  reinterpret_cast<const void *>(s.mvp_neighbours),
                  reinterpret_cast<const void *>(s.depth_disparity_block),
                  reinterpret_cast<const void *>(s.depth_disparity_corners),
                  reinterpret_cast<const void *>(s.read_cbp_cabac),
                  reinterpret_cast<const void *>(s.read_mvd_cabac),
                  reinterpret_cast<const void *>(s.read_ref_idx_cabac),
                  reinterpret_cast<const void *>(s.read_ref_idx[0]),
                  reinterpret_cast<const void *>(s.read_ref_idx[1]),
                  reinterpret_cast<const void *>(s.read_ref_idx[2]),
                  reinterpret_cast<const void *>(s.read_ref_idx[3]),
                  reinterpret_cast<const void *>(s.read_ref_idx[4]),
              };
              for (size_t k = 0; k < sizeof slots / sizeof slots[0]; ++k)
                ASSERT_NE(slots[k], nullptr) << "slot " << k << ": slice type " << type << " cabac " << cabac
                                             << " chroma " << chroma << " separate " << separate << " mbaff "
                                             << mbaff << " depth " << depth;
            }
}

// The choices that used to be made late: B slices have their direct-mode
// routine before the first macroblock, MBAFF slices predict with the field
// rules and take depth-based disparities like frame slices.
TEST(MbInstall, SliceWideChoicesAreMadeAtInstallation) {
  {
    InstallScene sc(B_SLICE, 1, 1, 0, 0, 0);
    // Overrides the spatial default of the scene, and must precede the installer, which picks the
    // direct-mode routine from this flag.
    sc.slice.direct_spatial_mv_pred_flag = 0;
    install_slice_routines(&sc.slice);
    EXPECT_EQ(sc.slice.derive_direct_motion, derive_direct_motion_temporal);
  }
  {
    InstallScene sc(P_SLICE, 1, 1, 0, 1, 0);
    install_slice_routines(&sc.slice);
    EXPECT_EQ(sc.slice.mv_predict, predict_mv_mbaff);
    EXPECT_EQ(sc.slice.depth_disparity_block, disparity_block_mean);
    EXPECT_EQ(sc.slice.read_mvd_cabac, read_mvd_cabac<true>);
  }
  {
    InstallScene sc(P_SLICE, 1, 3, 0, 0, 1);
    install_slice_routines(&sc.slice);
    EXPECT_EQ(sc.slice.mv_predict, predict_mv_frame);
    EXPECT_EQ(sc.slice.depth_disparity_block, disparity_none);
    EXPECT_EQ(sc.slice.read_cbp_cabac, read_cbp_cabac<false>);
  }
}

// GoogleTest runs suites whose name ends in DeathTest before the others.
TEST(MbInstallDeathTest, UnusableSlotsRefuseTheSlice) {
  struct Case {
    const char *what;
    int type, cabac;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*call)(Slice *s, Macroblock *mb);
    const char *slot;
  };
  const Case cases[] = {
      {"motion in an I slice", I_SLICE, 0, [](Slice *s, Macroblock *mb) { s->read_mb_motion(mb); }, "read_mb_motion"},
      {"direct motion in a P slice", P_SLICE, 1,
       [](Slice *s, Macroblock *mb) { s->derive_direct_motion(mb); }, "derive_direct_motion"},
      {"coded_block_pattern in a CAVLC slice", P_SLICE, 0,
       [](Slice *s, Macroblock *mb) { s->read_cbp_cabac(mb, nullptr, nullptr); }, "read_cbp_cabac"},
      {"mvd in a CAVLC slice", P_SLICE, 0, [](Slice *s, Macroblock *mb) { s->read_mvd_cabac(mb, nullptr, nullptr); },
       "read_mvd_cabac"},
      {"ALC reference index in a B slice", B_SLICE, 0,
       [](Slice *s, Macroblock *mb) { s->read_ref_idx[REF_IDX_ALC](mb, nullptr, nullptr, 0, 0); }, "read_ref_idx"},
      {"a macroblock of an unknown slice type", 5, 0, [](Slice *s, Macroblock *mb) { s->parse_macroblock(mb); },
       "parse_macroblock"},
  };
  for (const Case &c : cases) {
    // The statement runs in a child process, so one refusal does not stop the remaining cases. A
    // call that returns normally fails the case. The exit status keeps only the low eight bits, so
    // code 500 arrives as 500 - 256 = 244, and the message is matched against the child's stderr.
    EXPECT_EXIT(
        {
          InstallScene sc(c.type, c.cabac, 1, 0, 0, 0);
          install_slice_routines(&sc.slice);
          c.call(&sc.slice, &sc.mb);
        },
        ::testing::ExitedWithCode(500 & 255), std::string("the slice cannot use ") + c.slot)
        << c.what;
  }
}
