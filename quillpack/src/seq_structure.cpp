// The coding schedule of a layer: prediction structures (GOP tables and start
// structures), the frame ring filled chunk by chunk in coding order, the view
// components derived from it, and the view coding order.
#include "seq_structure.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "error_exit.h"
#include "global.h"
#include "input_config.h"

namespace quill::pack {

namespace {

// Ends the process with status 1, so callers of the allocators below use the result without
// testing it.
[[noreturn]] void schedule_alloc_exit(const char *where) {
  std::fprintf(stderr, "\nNot enough memory or error during memory allocation: %s", where);
  std::exit(1);
}

// Returns zeroed memory, and callers rely on that: slice lists that are not allocated stay null,
// and the list builder and the release code test for null. A count of zero is raised to one
// element, because calloc may return null for size zero and that would pass for a failed
// allocation.
template <typename T>
T *schedule_calloc(size_t n, const char *where) {
  T *p = static_cast<T *>(std::calloc(n ? n : 1, sizeof(T)));
  if (!p) schedule_alloc_exit(where);
  return p;
}

// Clearing the lowest set bit leaves zero when just one bit was set: 8 & 7 is 0, while 6 & 5 is 4.
// One counts as a power of two, so a length of 1 passes wherever such lengths are demanded.
bool is_power_of_two(int v) { return v > 0 && (v & (v - 1)) == 0; }

}  // namespace

// Gives the base to which a picture's QP offset is added. A type that is none of the four named
// falls to the SI value.
int slice_type_qp(const InputConfig *inp, int type) {
  switch (type) {
    case P_SLICE: return inp->QPPSlice;
    case B_SLICE: return inp->QPBSlice;
    case I_SLICE: return inp->QPISlice;
    case SP_SLICE: return inp->QPSPSlice;
    default: return inp->QPSISlice;
  }
}

namespace {

// The deblocking-disable key of a slice type in its reference class.
int deblock_disable_key(const InputConfig *inp, int type, bool reference) {
  switch (type) {
    case P_SLICE: return reference ? inp->DFDisableRefPSlice : inp->DFDisableNRefPSlice;
    case B_SLICE: return reference ? inp->DFDisableRefBSlice : inp->DFDisableNRefBSlice;
    case I_SLICE: return reference ? inp->DFDisableRefISlice : inp->DFDisableNRefISlice;
    case SP_SLICE: return reference ? inp->DFDisableRefSPSlice : inp->DFDisableNRefSPSlice;
    default: return reference ? inp->DFDisableRefSISlice : inp->DFDisableNRefSISlice;
  }
}

// The header and the slice array are two allocations that free_slice_list releases together. The
// stored slice_count bounds the loop in fill_slice_list, so it must match the array's size.
SliceEntryList *alloc_slice_list(int slice_count) {
  auto *list = schedule_calloc<SliceEntryList>(1, "alloc_pic_struct()");
  list->slices = schedule_calloc<SliceEntry>(slice_count, "alloc_pic_struct()");
  list->slice_count = slice_count;
  return list;
}

void free_slice_list(SliceEntryList *list) {
  if (!list) return;
  std::free(list->slices);
  std::free(list);
}

// Gives every slice of the list the same settings, taken from the entry's current QP, reference
// class and reference count. The entry must therefore be final before this runs, and any later
// change to it calls for a new fill.
void fill_slice_list(const InputConfig *inp, const FrameEntry *e, SliceEntryList *list, int slice_type, int idr_flag) {
  list->idr_flag = idr_flag;
  list->nal_reference_idc = e->nal_ref_idc;
  const bool reference = e->nal_ref_idc > 0;
  int wp = 0;
  if (slice_type == P_SLICE) wp = inp->WeightedPrediction || inp->DepthRangeBasedWP;
  else if (slice_type == B_SLICE) wp = inp->WeightedBiprediction || inp->DepthRangeBasedWP;
  // Deblocking is switched off when DFParametersFlag is set and the key of this slice type and
  // reference class is non-zero. With the flag at 0 the keys have no effect and the value is 1.
  const int deblock = !(inp->DFParametersFlag && deblock_disable_key(inp, slice_type, reference));
  for (int s = 0; s < list->slice_count; ++s) {
    list->slices[s] = {slice_type, e->qp, deblock, wp, e->num_ref_frames};
  }
}

// Rebuilds the frame and field slice lists of an entry from its type.
void build_slice_lists(const InputConfig *inp, FrameEntry *e) {
  if (e->frame_slices) fill_slice_list(inp, e, e->frame_slices, e->type, e->idr_flag);
  if (e->top_slices) fill_slice_list(inp, e, e->top_slices, e->type, e->idr_flag);
  if (e->bottom_slices) {
    // The bottom field of an intra entry may be a predicted field, so its type is chosen apart
    // from the entry's. Its idr_flag is 0 even when the entry is IDR, while its QP and reference
    // class stay those of the entry.
    int bottom_type = e->type;
    if (e->type == I_SLICE) bottom_type = inp->IntraBottom ? I_SLICE : (inp->BReferencePictures == 2 ? B_SLICE : P_SLICE);
    fill_slice_list(inp, e, e->bottom_slices, bottom_type, 0);
  }
}

// PicInterlace 1 keeps field lists alone, 2 keeps both frame and field lists, and other values
// keep the frame list alone. The pointers left null tell build_slice_lists which lists to skip.
void alloc_entry_lists(const InputConfig *inp, FrameEntry *e, int slice_count) {
  if (inp->PicInterlace != 1) e->frame_slices = alloc_slice_list(slice_count);
  if (inp->PicInterlace == 1 || inp->PicInterlace == 2) {
    e->top_slices = alloc_slice_list(slice_count);
    e->bottom_slices = alloc_slice_list(slice_count);
  }
}

// ---- Prediction structures ----

struct StructureBuilder {
  std::vector<GopLevelEntry> entries;
  int levels = 0;
  // Entries are appended in coding order. The aggregate has intra_start before the temporal level,
  // the reverse of the parameters here, so the two must not be swapped when a field is added.
  void add(int display, int type, int ref, int level, int qp, int temporal, int intra_start = 0) {
    entries.push_back({display, type, ref, level, qp, intra_start, temporal});
  }
  // Copies the entries into a calloc'ed array that outlives the builder. The structure owns that
  // array, and free_seq_structure releases it.
  PredStructure finish() {
    PredStructure ps{};
    ps.num_pictures = static_cast<int32_t>(entries.size());
    ps.num_levels = levels;
    ps.entries = schedule_calloc<GopLevelEntry>(entries.size(), "init_seq_structure()");
    std::copy(entries.begin(), entries.end(), ps.entries);
    return ps;
  }
};

// The layouts a GOP table can have: no hierarchy, one layer of reference B pictures, repeated
// halving, or the order read from the configured table.
enum class GopKind { plain, two_level, dyadic, explicit_table };

// The explicit table describes one full GOP, so without LowDelay a shorter length falls back to a
// layout chosen by length: 4 gives dyadic, 6 gives two_level and 3 gives plain.
GopKind gop_kind(const InputConfig *inp, int L, int gop_count) {
  auto by_length = [&] {
    if (is_power_of_two(L)) return GopKind::dyadic;
    return L > 4 ? GopKind::two_level : GopKind::plain;
  };
  switch (inp->HierarchicalCoding) {
    case 1: return GopKind::two_level;
    case 2: return by_length();
    case 3: return (inp->LowDelay || L == gop_count) ? GopKind::explicit_table : by_length();
    default: return GopKind::plain;
  }
}

// Builds the table for L pictures in coding order. Display offsets run from 0 to L - 1 in the
// computed layouts, with the anchor coded first and displayed last. QP offsets are relative to the
// slice type's QP, which place_picture adds.
PredStructure build_gop_table(const VideoState *vid, const InputConfig *inp, int L, int gop_count) {
  const int b_type = inp->PReplaceBSlice ? P_SLICE : B_SLICE;
  const int anchor_type = inp->BReferencePictures == 2 ? B_SLICE : P_SLICE;
  const int hier_anchor_qp = inp->BReferencePictures == 2 ? inp->QPBSlice - inp->QPPSlice : 0;
  StructureBuilder b;
  const GopKind kind = gop_kind(inp, L, gop_count);
  switch (kind) {
    case GopKind::plain: {
      // When the anchor is a B picture this offset cancels the B base, so the anchor is coded at
      // the P QP: with QPPSlice 28 and QPBSlice 30, the offset -2 gives 30 - 2 = 28.
      b.add(L - 1, anchor_type, 2, 0, inp->BReferencePictures == 2 ? inp->QPPSlice - inp->QPBSlice : 0, 0);
      const int ref = (inp->BReferencePictures == 1 && !inp->PReplaceBSlice) ? 1 : 0;
      // P pictures that stand in for B pictures get the difference of the two QPs, which brings
      // them back to QPBSlice.
      const int qp = inp->PReplaceBSlice ? inp->QPBSlice - inp->QPPSlice : (ref ? inp->BRefPicQPOffset : 0);
      for (int j = 1; j < L; ++j) b.add(j - 1, b_type, ref, 2, qp, 1);
      b.levels = L > 1 ? 1 : 0;
      break;
    }
    case GopKind::two_level: {
      b.add(L - 1, anchor_type, 2, 0, hier_anchor_qp, 0);
      // The odd display offsets are coded first as references, then the even ones between them.
      // For L = 6, h is 3: the anchor is 5, then come 1 and 3, then 0, 2 and 4.
      const int h = (L - 1) / 2 + 1;
      const int ref_qp = inp->PReplaceBSlice ? (inp->HierarchyLevelQPEnable ? 1 : 0)
                                             : (inp->HierarchyLevelQPEnable ? -1 : inp->BRefPicQPOffset);
      for (int j = 1; j < h; ++j) b.add(2 * j - 1, b_type, 1, 1, ref_qp, 1);
      for (int j = h; j < L; ++j) b.add(2 * (j - h), b_type, 0, 2, inp->PReplaceBSlice ? 2 : 0, 2);
      b.levels = L > 1 ? 2 : 0;
      break;
    }
    case GopKind::dyadic: {
      b.add(L - 1, anchor_type, 2, 0, hier_anchor_qp, 0);
      if (L == 2) {
        b.add(0, b_type, 0, 2, 0, 1);
        b.levels = 1;
      } else if (L >= 4) {
        // Ends with d as the base-2 logarithm of L, the number of hierarchy layers below the
        // anchor; L is a power of two here.
        int d = 0;
        while ((1 << d) < L) ++d;
        // Layer e holds 2^(e-1) pictures, each halfway between pictures already coded. For L = 8
        // the anchor is 7, then layer 1 gives 3, layer 2 gives 1 and 5, and layer 3 gives 0, 2, 4
        // and 6. The last layer is not used for reference.
        for (int e = 1; static_cast<int>(b.entries.size()) < L; ++e) {
          const int count = 1 << (e - 1);
          const bool last = count == L / 2;
          int qp;
          if (inp->PReplaceBSlice) qp = inp->HierarchyLevelQPEnable ? e : 0;
          else qp = inp->HierarchyLevelQPEnable ? e - d : (last ? 0 : inp->BRefPicQPOffset);
          for (int k = 0; k < count && static_cast<int>(b.entries.size()) < L; ++k) {
            b.add(((L - 1) >> e) + k * (L >> (e - 1)), b_type, last ? 0 : 1, e, qp, e);
          }
        }
        b.levels = d;
      }
      break;
    }
    case GopKind::explicit_table: {
      int max_ref_flag = 0;
      auto add_explicit = [&] {
        for (int j = 0; j < L - 1; ++j) {
          const ExplicitGopEntry &g = vid->gop_structure[j];
          b.add(g.display_no, g.slice_type, g.reference_idc, g.reference_idc ? 1 : 2, g.qp_offset, g.temporal_layer);
          max_ref_flag = std::max(max_ref_flag, static_cast<int>(g.reference_flag));
        }
      };
      // In low delay the table's pictures are coded before the anchor; otherwise the anchor comes
      // first. Code that takes entry 0 for the anchor depends on the second order.
      if (inp->LowDelay) {
        add_explicit();
        b.add(L - 1, anchor_type, 2, 0, hier_anchor_qp, 0);
      } else {
        b.add(L - 1, anchor_type, 2, 0, hier_anchor_qp, 0);
        add_explicit();
      }
      b.levels = 1 + max_ref_flag;
      break;
    }
  }
  return b.finish();
}

// Largest GOP table length that fits `remaining` frames; with PreferPowerOfTwo only
// power-of-two lengths count, except the full table.
int choose_gop_length(const InputConfig *inp, const SeqStructure *s, int remaining) {
  // With PreferPowerOfTwo and a full length of 6, 5 remaining frames give 4, while 6 or more give
  // 6. Length 1 passes each test, so the return after the loop is reached just when nothing
  // remains.
  for (int L = std::min(remaining, static_cast<int>(s->gop_count)); L >= 1; --L) {
    if (!inp->PreferPowerOfTwo || L == s->gop_count || is_power_of_two(L)) return L;
  }
  return 1;
}

// Appends the k frames before a delayed intra picture, laid out as GOP tables from the
// end backwards with display offsets counted down from k - 1 (plus `shift`).
void add_delayed_frames(StructureBuilder &b, const InputConfig *inp, const SeqStructure *s, int k, int shift) {
  int end = k;  // display offsets below `end` are still to cover
  // For k = 5 and a full GOP of 4, the first round covers offsets 1 to 4 and the second covers
  // offset 0 with the one-picture table. The later frames are thus coded first, next to the intra
  // picture displayed at k.
  while (end > 0) {
    const int L = choose_gop_length(inp, s, end);
    const PredStructure &t = s->gop_tables[L - 1];
    const int first = end - L;
    for (int j = 0; j < t.num_pictures; ++j) {
      GopLevelEntry g = t.entries[j];
      g.display_offset += first + shift;
      b.entries.push_back(g);
    }
    end = first;
  }
}

// Needs the GOP tables to be built already, since it copies their entries. In each structure made
// here entry 0 is the intra picture, and the start tests and place_picture rely on that.
void build_start_structures(const InputConfig *inp, SeqStructure *s) {
  // place_picture turns reference value 3 into idr_flag. With EnableOpenGOP the value is 2, so an
  // IDR-period start after position 0 is an intra picture without the IDR flag.
  const GopLevelEntry intra{0, I_SLICE, inp->EnableOpenGOP ? 2 : 3, 0, 0, 1, 0};
  std::vector<PredStructure> out;
  // Structure 0 is the lone intra picture. It fits wherever one frame is left, which makes it the
  // fallback when longer structures do not fit.
  StructureBuilder s0;
  s0.entries.push_back(intra);
  out.push_back(s0.finish());

  const int k = inp->IntraDelay;
  const PredStructure &full = s->gop_tables[s->gop_count - 1];
  if (!(inp->IDRPeriod == 1 || inp->IntraPeriod == 1)) {
    if (k == 0 && !inp->EnableIDRGOP) {
      // The intra picture takes the place of the full GOP's anchor.
      StructureBuilder s1;
      GopLevelEntry g = intra;
      g.display_offset = full.entries[0].display_offset;
      s1.entries.push_back(g);
      for (int j = 1; j < full.num_pictures; ++j) s1.entries.push_back(full.entries[j]);
      s1.levels = full.num_levels;
      out.push_back(s1.finish());
    } else if (k > 0) {
      StructureBuilder s1;
      GopLevelEntry g = intra;
      g.display_offset = k;
      s1.entries.push_back(g);
      add_delayed_frames(s1, inp, s, k, 0);
      out.push_back(s1.finish());
      if (!inp->EnableIDRGOP) {
        StructureBuilder s2;
        // The full GOP's other pictures are displayed first, so the delayed frames and the intra
        // picture move up by their number. With k = 2 and a plain GOP of 4 the shift is 3: the
        // intra picture is at 5, the delayed frames at 3 and 4, and the rest at 0 to 2.
        const int shift = full.num_pictures - 1;
        g.display_offset = k + shift;
        s2.entries.push_back(g);
        add_delayed_frames(s2, inp, s, k, shift);
        for (int j = 1; j < full.num_pictures; ++j) s2.entries.push_back(full.entries[j]);
        out.push_back(s2.finish());
      }
    }
  }
  s->start_count = static_cast<int32_t>(out.size());
  s->start_structures = schedule_calloc<PredStructure>(out.size(), "init_seq_structure()");
  // This copies the structures but not their entry arrays, whose ownership passes to the sequence
  // structure.
  std::copy(out.begin(), out.end(), s->start_structures);
}

// ---- Filling the ring ----

struct FillState {
  VideoState *vid;
  InputConfig *inp;
  SeqStructure *s;
  int frames;     // FramesToBeEncoded
  int to_place;   // frames still to place in this chunk
};

// Whether a structure of m pictures fits at position a, while filling or looking ahead.
bool fits(const FillState &f, int a, int m, bool look_ahead) {
  // Looking ahead is bounded by the end of the sequence, not of the chunk, so a start whose
  // pictures would run into the next chunk is still seen coming.
  return look_ahead ? a + m <= f.frames : m <= f.to_place;
}

// Start-structure tests: each returns a start-structure number + 1 when the start holds
// at position a, else 0. Without PreferDispOrder the structure is chosen at placement and
// the result is 1.
template <typename Accept>
int try_structures_last_first(const FillState &f, int a, bool look_ahead, Accept accept) {
  // Later structures hold at least as many pictures, so the longest that qualifies wins. The test
  // is given the display number of the intra picture, not its coding position: a delay of 2 at
  // position 8 tests 10.
  for (int st = f.s->start_count - 1; st >= 0; --st) {
    const PredStructure &ps = f.s->start_structures[st];
    if (!fits(f, a, ps.num_pictures, look_ahead)) continue;
    if (accept(a + ps.entries[0].display_offset)) return st + 1;
  }
  return 0;
}

int idr_start(const FillState &f, int a, bool look_ahead) {
  const InputConfig *inp = f.inp;
  const SeqStructure *s = f.s;
  if (a == 0) {
    if (!inp->PreferDispOrder) return 1;
    return try_structures_last_first(f, a, look_ahead, [](int) { return true; });
  }
  if (inp->IDRPeriod <= 0) return 0;
  if (!inp->PreferDispOrder) {
    if (inp->AdaptiveIDRPeriod == 0) return a % inp->IDRPeriod == 0 ? 1 : 0;
    const int d = inp->AdaptiveIDRPeriod == 1 ? a - s->last_intra_start_pos
                                              : a - std::max(s->last_intra_start_pos, s->last_i_pos);
    return (d >= inp->IDRPeriod && d >= inp->MinIDRDistance) ? 1 : 0;
  }
  return try_structures_last_first(f, a, look_ahead, [&](int d) {
    if (inp->AdaptiveIDRPeriod == 0) return d % inp->IDRPeriod == 0;
    const int since = inp->AdaptiveIDRPeriod == 1 ? d - s->last_intra_start_no
                                                  : d - std::max(s->last_intra_start_no, s->last_i_no);
    return !(since < inp->IDRPeriod || since < inp->MinIDRDistance);
  });
}

int intra_start(const FillState &f, int a, bool look_ahead) {
  const InputConfig *inp = f.inp;
  const SeqStructure *s = f.s;
  // Leaving here on a zero IntraPeriod also protects the modulo operations below from dividing by
  // zero.
  if (a == 0 || inp->IntraPeriod == 0) return a == 0 ? 1 : 0;
  if (!inp->PreferDispOrder) {
    const int d = inp->AdaptiveIntraPeriod == 1 ? a - std::max(s->last_idr_pos, s->last_i_pos) : a;
    return d % inp->IntraPeriod == 0 ? 1 : 0;
  }
  return try_structures_last_first(f, a, look_ahead, [&](int d) {
    if (inp->AdaptiveIntraPeriod == 2) d -= std::max(s->last_idr_no, s->last_i_no);
    return d % inp->IntraPeriod == 0;
  });
}

int sp_start(const FillState &f, int a, bool look_ahead) {
  const InputConfig *inp = f.inp;
  if (inp->SPPicturePeriodicity <= 0) return 0;
  // The distance runs from the last SP or SI picture or the last IDR picture, since
  // update_positions moves the SP marks for each of them.
  if (!inp->PreferDispOrder) return (a - f.s->last_sp_pos) % inp->SPPicturePeriodicity == 0 ? 1 : 0;
  return try_structures_last_first(f, a, look_ahead,
                                   [&](int d) { return (d - f.s->last_sp_no) % inp->SPPicturePeriodicity == 0; });
}

// Distance from a to the next forced start within r frames, or -1 when none falls there.
int next_forced_start(const FillState &f, int a, int r) {
  // The scan stops at the first hit, because that start will move the marks from which later
  // positions are measured.
  for (int i = 0; i < r; ++i) {
    if (idr_start(f, a + i, true) || intra_start(f, a + i, true) || sp_start(f, a + i, true)) return i;
  }
  return -1;
}

// place_picture treats just START_INTRA and START_SP specially; for the other two the structure's
// own reference value decides whether a picture is IDR.
enum StartKind { START_IDR = 0, START_INTRA = 1, START_SP = 2, START_NONE = 3 };

void update_positions(SeqStructure *s, const FrameEntry *e, int a) {
  if (e->idr_flag) {
    s->last_intra_start_pos = s->last_idr_pos = s->last_i_pos = s->last_sp_pos = a;
    s->last_intra_start_no = s->last_idr_no = s->last_i_no = s->last_sp_no = e->frame_no;
  } else if (e->type == I_SLICE) {
    s->last_i_pos = a;
    s->last_i_no = e->frame_no;
    if (e->intra_start) {
      s->last_intra_start_pos = a;
      s->last_intra_start_no = e->frame_no;
    }
  } else if (e->type == SP_SLICE || e->type == SI_SLICE) {
    s->last_sp_pos = a;
    s->last_sp_no = e->frame_no;
  }
  if (e->level == 0) s->last_base_nonref = e->nal_ref_idc == 0;
}

// Turns picture i of a structure placed at `run_start` (frame numbers counted from
// `display_base`) into the frame entry of coding position a.
void place_picture(FillState &f, const PredStructure *ps, int i, int a, int display_base, StartKind kind) {
  const InputConfig *inp = f.inp;
  SeqStructure *s = f.s;
  const GopLevelEntry &p = ps->entries[i];
  FrameEntry *e = frame_entry(s, a);
  e->type = p.slice_type;
  e->intra_start = p.intra_start;
  e->level = p.hierarchy_level;
  e->qp_offset = p.qp_offset;
  e->temporal_level = p.temporal_level;
  e->num_ref_frames = inp->NumberReferenceFrames;
  e->frame_no = display_base + p.display_offset;
  e->field_flag = 0;
  // The first picture must be decodable without any other, so it becomes an IDR picture whatever
  // its structure says, open GOP included.
  if (a == 0) {
    e->type = I_SLICE;
    e->idr_flag = 1;
    e->nal_ref_idc = 3;
  } else if (inp->DisposableP && p.slice_type != I_SLICE && p.hierarchy_level == 0) {
    if (s->last_base_nonref) {
      e->nal_ref_idc = p.nal_ref_idc;
    } else {
      e->nal_ref_idc = 0;
      e->qp_offset += inp->DispPQPOffset;
    }
    e->idr_flag = p.nal_ref_idc == 3;
  } else if (i == 0 && kind == START_INTRA) {
    e->idr_flag = 0;
    e->nal_ref_idc = 2;
    // Clearing intra_start keeps this picture from moving the intra-start marks, so it does not
    // restart an IDR period counted in adaptive mode 1.
    e->intra_start = 0;
  } else if (i == 0 && kind == START_SP) {
    e->type = inp->SI_FRAMES ? SI_SLICE : SP_SLICE;
    e->idr_flag = 0;
    e->nal_ref_idc = 2;
    e->intra_start = 0;
  } else {
    e->idr_flag = p.nal_ref_idc == 3;
    e->nal_ref_idc = p.nal_ref_idc;
  }
  // Must follow the type overrides above, since the base QP depends on the final type: an offset
  // of -2 on a B picture with QPBSlice 30 gives 28.
  e->qp = e->qp_offset + slice_type_qp(inp, e->type);
  e->index_in_gop = i;
  e->view_id = 0;
  // The entry borrows the table; it stays valid until free_seq_structure.
  e->structure = ps;
  build_slice_lists(inp, e);
  update_positions(s, e, a);
}

// Places a start structure at position a; false when it has to wait for more frames.
bool place_start(FillState &f, int &a, StartKind kind, int tested) {
  const InputConfig *inp = f.inp;
  SeqStructure *s = f.s;
  // The search begins one past this start, so a distance of 3 means that the next start is at a +
  // 4 and that 4 pictures, this one included, fit in between.
  const int dist = f.to_place > 1 ? next_forced_start(f, a + 1, f.to_place - 1) : -1;
  const bool open = dist < 0;
  const int span = open ? f.to_place : dist + 1;
  int chosen;
  // At position 0 without EnableIDRGOP the first picture stands alone, or takes its delayed frames
  // with it when IntraDelay is set. The minimum covers all-intra coding, where just structure 0
  // exists.
  if (a == 0 && !inp->EnableIDRGOP && !inp->IntraDelay) {
    chosen = 0;
  } else if (a == 0 && inp->IntraDelay && !inp->EnableIDRGOP) {
    chosen = std::min(1, s->start_count - 1);
  } else if (inp->PreferDispOrder) {
    // Undoes the + 1 that the start test added to keep 0 free for "no start".
    chosen = tested - 1;
  } else {
    chosen = 0;
    // Takes the longest structure that ends before the next start. Structure 0 has one picture and
    // so passes at the latest, because span is at least 1.
    for (int st = s->start_count - 1; st >= 0; --st) {
      const int m = s->start_structures[st].num_pictures;
      const bool last = st == s->start_count - 1;
      if (m <= span && (!inp->PreferPowerOfTwo || last || is_power_of_two(m))) {
        chosen = st;
        break;
      }
    }
    // The chunk ended before the next start was found and more frames follow, so a longer
    // structure may still fit. Nothing has been written and a is unchanged, so the next fill tries
    // this position again.
    if (open && a + span < f.frames && chosen != s->start_count - 1) return false;
  }
  const PredStructure *ps = &s->start_structures[chosen];
  if (ps->num_pictures > f.to_place) return false;
  for (int i = 0; i < ps->num_pictures; ++i) place_picture(f, ps, i, a + i, a, kind);
  a += ps->num_pictures;
  f.to_place -= ps->num_pictures;
  return true;
}

// Places GOP tables from position a up to the next forced start; false when it waits.
bool place_gop_run(FillState &f, int &a) {
  const SeqStructure *s = f.s;
  const int dist = next_forced_start(f, a, f.to_place);
  const bool open = dist < 0;
  int c = open ? f.to_place : dist;
  // The look-ahead test can hold at a itself where the placing test did not, because the start's
  // pictures exceed what is left of the chunk. The start then waits for the next fill.
  if (c == 0) return false;
  while (c > 0) {
    // The run is cut into the longest tables that fit: 7 frames before a start with a full GOP of
    // 4 become 4 and 3, or 4, 2 and 1 with PreferPowerOfTwo.
    const int L = choose_gop_length(f.inp, s, c);
    // A short table in mid-sequence would break up a GOP merely because the chunk ended, so the
    // remainder waits. Full tables placed in earlier rounds stay placed, since a and to_place have
    // already moved.
    if (open && a + c < f.frames && L != s->gop_count) return false;
    const PredStructure *ps = &s->gop_tables[L - 1];
    for (int i = 0; i < ps->num_pictures; ++i) place_picture(f, ps, i, a + i, a, START_NONE);
    a += L;
    c -= L;
    f.to_place -= L;
  }
  return true;
}

}  // namespace

// Positions a ring length apart share one entry, so an entry can be read just until the position
// one ring length later is filled.
FrameEntry *frame_entry(SeqStructure *s, int pos) { return &s->frame_ring[pos % s->ring_length]; }

// The views of one position lie side by side: with 2 views, view 1 of position 3 is at index 7.
// Here voidx is a place in the view coding order, not a view id.
FrameEntry *view_entry(SeqStructure *s, int pos, int voidx, int num_views) {
  return &s->view_ring[(voidx + num_views * pos) % s->view_ring_length];
}

// Resumes at fill_mark and places as many pictures as the structures allow. A chunk longer than
// the ring would overwrite its own first entries.
void fill_frame_ring(VideoState *p_Vid, InputConfig *p_Inp, SeqStructure *s, int chunk_length, int frames_to_encode) {
  int a = s->fill_mark;
  FillState f{p_Vid, p_Inp, s, frames_to_encode, 0};
  s->fill_count = std::max(0, std::min(chunk_length, frames_to_encode - a));
  f.to_place = s->fill_count;
  s->last_chunk = (frames_to_encode - a) < p_Inp->IntraPeriod || p_Inp->IntraPeriod >= chunk_length;
  while (f.to_place > 0) {
    bool placed;
    // The order of the tests sets the precedence: where several periods meet, an IDR start wins
    // over an intra start, and that over an SP start. Ordinary GOPs fill the rest.
    if (int t = idr_start(f, a, false)) placed = place_start(f, a, START_IDR, t);
    else if (int t2 = intra_start(f, a, false)) placed = place_start(f, a, START_INTRA, t2);
    else if (int t3 = sp_start(f, a, false)) placed = place_start(f, a, START_SP, t3);
    else placed = place_gop_run(f, a);
    if (!placed) break;
  }
  // The mark may fall short of fill_count when a structure had to wait; the frames left over are
  // placed by the next call.
  s->fill_mark = a;
}

// Changes the type and rebuilds the slice lists, which are derived from it. The entry's QP, IDR
// flag and reference value are left as they were.
void set_frame_slice_type(InputConfig *p_Inp, FrameEntry *entry, int slice_type, int slice_count) {
  (void)slice_count;
  entry->type = slice_type;
  build_slice_lists(p_Inp, entry);
}

// Reads the frame ring, so positions first_pos to end_pos - 1 must be filled and not yet
// overwritten. Each view gets its own entry and its own slice lists.
void fill_view_entries(VideoState *p_Vid, InputConfig *p_Inp, SeqStructure *s, int first_pos, int end_pos) {
  (void)p_Vid;
  const int views = p_Inp->NumberOfViews;
  for (int pos = first_pos; pos < end_pos; ++pos) {
    const FrameEntry *base = frame_entry(s, pos);
    // An anchor access unit predicts from no earlier one, so its base view
    // (which has no inter-view reference) is intra: a B or P picture that
    // falls on an intra period's frame number is no anchor.
    const int anchor = views > 1 && (base->idr_flag || (p_Inp->IntraPeriod > 0 && base->frame_no % p_Inp->IntraPeriod == 0 &&
                                                        base->type == I_SLICE));
    for (int i = 0; i < views; ++i) {
      FrameEntry *e = view_entry(s, pos, i, views);
      // base_type keeps the scheduled type, while type may be changed below for inter-view
      // prediction.
      e->type = e->base_type = base->type;
      e->intra_start = base->intra_start;
      e->num_ref_frames = base->num_ref_frames;
      e->level = base->level;
      e->qp_offset = base->qp_offset;
      e->field_flag = base->field_flag;
      e->frame_no = base->frame_no;
      e->temporal_level = base->temporal_level;
      e->idr_flag = base->idr_flag;
      e->qp = base->qp;
      e->structure = base->structure;
      e->index_in_gop = base->index_in_gop;
      e->view_id = p_Inp->ViewCodingOrder[i];
      e->nal_ref_idc = (i > 0 && base->idr_flag) ? 2 : base->nal_ref_idc;
      e->anchor_pic_flag = anchor;

      // A later view refers to this one in the lists of this kind of component.
      e->inter_view_flag = 0;
      for (int later = i + 1; later < views; ++later) {
        const int n0 = anchor ? p_Inp->num_anchor_refs_l0[later] : p_Inp->num_non_anchor_refs_l0[later];
        const int n1 = anchor ? p_Inp->num_anchor_refs_l1[later] : p_Inp->num_non_anchor_refs_l1[later];
        const int *l0 = anchor ? p_Inp->anchor_ref_l0[later] : p_Inp->non_anchor_ref_l0[later];
        const int *l1 = anchor ? p_Inp->anchor_ref_l1[later] : p_Inp->non_anchor_ref_l1[later];
        // The reference lists hold view ids, whereas they are indexed by place in the coding
        // order. The minimum keeps the loop within the list's bounds.
        for (int k = 0; k < std::min(n0, MAX_INTERVIEW_REFS); ++k) e->inter_view_flag |= l0[k] == e->view_id;
        for (int k = 0; k < std::min(n1, MAX_INTERVIEW_REFS); ++k) e->inter_view_flag |= l1[k] == e->view_id;
      }

      // Intra-only coding keeps every view intra: no inter-view prediction.
      if (i > 0 && !p_Inp->IntraProfile) {
        const int fwd = anchor ? p_Inp->num_anchor_refs_l0[i] : p_Inp->num_non_anchor_refs_l0[i];
        const int bwd = anchor ? p_Inp->num_anchor_refs_l1[i] : p_Inp->num_non_anchor_refs_l1[i];
        if (fwd > 0 && bwd > 0) {
          e->type = B_SLICE;
        } else if (fwd > 0) {
          if (e->type != B_SLICE) e->type = P_SLICE;
        } else if (bwd > 0 && e->type != B_SLICE) {
          refuse_keysf(500, "3DVConfigFile, NumberBFrames",
                       "View %d: a view component with only backward inter-view references must be a B picture",
                   e->view_id);
        }
      }
      // Must come last, as the lists copy the type just chosen.
      build_slice_lists(p_Inp, e);
    }
  }
}

SeqStructure *init_seq_structure(VideoState *p_Vid, InputConfig *p_Inp, int64_t *bytes) {
  auto *s = schedule_calloc<SeqStructure>(1, "init_seq_structure()");
  // The longest start structure has NumberBFrames + IntraDelay + 1 pictures and is placed whole,
  // so the ring must hold at least that many: 3 B frames and a delay of 2 give 6 pictures in a
  // ring of 7. A shorter sequence then caps the length, which is written back to the
  // configuration.
  int n = std::max(p_Inp->FrmStructBufferLength, p_Inp->NumberBFrames + p_Inp->IntraDelay + 2);
  n = std::max(1, std::min(n, p_Inp->FramesToBeEncoded));
  p_Inp->FrmStructBufferLength = n;
  p_Vid->frame_ring_length = n;
  s->ring_length = n;
  s->slices_per_picture = 1;
  if (p_Inp->SliceMode == 1 && p_Inp->SliceArgument > 0) s->slices_per_picture = std::max(1, p_Vid->FrameSizeInMbs / p_Inp->SliceArgument);
  const int views = std::max(1, p_Inp->NumberOfViews);
  s->view_ring_length = n * views;
  s->frame_ring = schedule_calloc<FrameEntry>(n, "alloc_frame_buffer()");
  s->view_ring = schedule_calloc<FrameEntry>(s->view_ring_length, "alloc_frame_buffer()");
  for (int i = 0; i < n; ++i) alloc_entry_lists(p_Inp, &s->frame_ring[i], s->slices_per_picture);
  for (int i = 0; i < s->view_ring_length; ++i) alloc_entry_lists(p_Inp, &s->view_ring[i], s->slices_per_picture);
  if (bytes) *bytes += static_cast<int64_t>(sizeof(SeqStructure) + sizeof(FrameEntry) * (n + s->view_ring_length));

  s->fill_count = n;
  s->fill_mark = 0;
  // When each picture starts a period there is nothing to predict between starts, so the GOP is a
  // single picture.
  s->gop_count = (p_Inp->IDRPeriod == 1 || p_Inp->IntraPeriod == 1) ? 1 : p_Inp->NumberBFrames + 1;
  s->gop_tables = schedule_calloc<PredStructure>(s->gop_count, "init_seq_structure()");
  // One table per length, found at index L - 1, so that a run of any size can be filled up. They
  // come before the start structures, which copy from them, and before the fill, whose entries
  // point into them.
  for (int L = 1; L <= s->gop_count; ++L) s->gop_tables[L - 1] = build_gop_table(p_Vid, p_Inp, L, s->gop_count);
  build_start_structures(p_Inp, s);

  fill_frame_ring(p_Vid, p_Inp, s, n, p_Inp->FramesToBeEncoded);
  if (p_Inp->NumberOfViews > 1) fill_view_entries(p_Vid, p_Inp, s, 0, s->fill_mark);
  return s;
}

// Accepts null. The structure pointers inside the ring entries are borrowed, so they are not freed
// with the rings; the tables are freed once, below.
void free_seq_structure(SeqStructure *s) {
  if (!s) return;
  auto free_ring = [](FrameEntry *ring, int count) {
    if (!ring) return;
    for (int i = 0; i < count; ++i) {
      free_slice_list(ring[i].frame_slices);
      free_slice_list(ring[i].top_slices);
      free_slice_list(ring[i].bottom_slices);
    }
    std::free(ring);
  };
  free_ring(s->frame_ring, s->ring_length);
  free_ring(s->view_ring, s->view_ring_length);
  for (int i = 0; i < s->start_count; ++i) std::free(s->start_structures[i].entries);
  std::free(s->start_structures);
  for (int i = 0; i < s->gop_count; ++i) std::free(s->gop_tables[i].entries);
  std::free(s->gop_tables);
  std::free(s);
}

// Lists view components in coding order, with texture views as their id and depth views as -(id +
// 1), so that depth view 0 becomes -1 and stays distinct from texture view 0. The array is
// allocated on the first call and reused afterwards.
void build_view_order(VideoState *p_Vid, InputConfig *p_Inp) {
  if (!p_Vid->view_component_order) p_Vid->view_component_order = schedule_calloc<int32_t>(MAX_VIEW_COMPONENTS, "init_seq_structure()");
  int32_t *order = p_Vid->view_component_order;
  for (int i = 0; i < MAX_VIEW_COMPONENTS; ++i) order[i] = 0;
  const int views = std::max(1, p_Inp->NumberOfViews);
  int count = 0;
  if (!p_Vid->is_depth) {
    for (int i = 0; i < views; ++i) order[count++] = p_Inp->ViewCodingOrder[i];
    p_Vid->view_component_count = count;
    return;
  }
  const InputConfig *tex = p_Vid->p_OtherInp;
  const char *text = tex ? tex->ThreeDVCodingOrder : "";
  // Without a joint order, all texture views come first and the depth views follow.
  if (!*text) {
    const int tex_views = tex ? std::max(1, tex->NumberOfViews) : 0;
    for (int i = 0; i < tex_views; ++i) order[count++] = tex->ViewCodingOrder[i];
    for (int i = 0; i < views && count < MAX_VIEW_COMPONENTS; ++i) order[count++] = -(p_Inp->ViewCodingOrder[i] + 1);
    p_Vid->view_component_count = count;
    return;
  }
  // Each component is a letter and a number: with both view orders 0, 1, the text T0D0T1D1 gives
  // 0, -1, 1, -2. The texture configuration is not null here, since without it the text is empty.
  for (const char *c = text; *c;) {
    const char letter = *c;
    if (letter != 'T' && letter != 't' && letter != 'D' && letter != 'd') {
      refuse_keys("3DVCodingOrder", "The format of joint coding order is invalid.\n", 200);
    }
    ++c;
    if (*c < '0' || *c > '9') refuse_keys("3DVCodingOrder", "The format of joint coding order is invalid.\n", 200);
    int k = 0;
    while (*c >= '0' && *c <= '9') {
      k = k * 10 + (*c - '0');
      // Stops reading once the number is too large, so that a long run of digits cannot overflow
      // k.
      if (k > MAX_VIEWS) break;
      ++c;
    }
    const bool texture = letter == 'T' || letter == 't';
    const int layer_views = texture ? std::max(1, tex->NumberOfViews) : views;
    // The number is a place in the layer's view coding order, not a view id, so it is checked
    // against the view count before it indexes that order.
    if (k >= layer_views || count >= MAX_VIEW_COMPONENTS) {
      refuse_keys("3DVCodingOrder", "The format of joint coding order is invalid.\n", 200);
    }
    order[count++] = texture ? tex->ViewCodingOrder[k] : -(p_Inp->ViewCodingOrder[k] + 1);
  }
  p_Vid->view_component_count = count;
}

}  // namespace quill::pack
