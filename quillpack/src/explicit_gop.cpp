// The explicit GOP format (ExplicitHierarchyFormat): the pictures of one GOP in coding
// order, each as slice type, display order, reference indicator, QP offset and an
// optional temporal layer, written without separators (for example B1R0T0B0E2T1B2E2T1).
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "error_exit.h"
#include "global.h"
#include "input_config.h"
#include "memalloc.h"
#include "seq_structure.h"

namespace quill::pack {

namespace {

[[noreturn]] void gop_error(const char *message) { error_exit(message, 400); }

// Reads a run of decimal digits; false when there is none. Large values saturate.
bool read_number(const char *&c, int &value) {
  // Failure leaves both c and value untouched, so a caller's default survives a missing number.
  if (!std::isdigit(static_cast<unsigned char>(*c))) return false;
  long v = 0;
  while (std::isdigit(static_cast<unsigned char>(*c))) {
    // Digits after the sixth are consumed but dropped, so 1234567 yields 123456 and v can never
    // overflow the int it is stored in.
    if (v < 100000) v = v * 10 + (*c - '0');
    ++c;
  }
  value = static_cast<int>(v);
  return true;
}

}  // namespace

// Must run before parse_explicit_hierarchy, which fills this array in place and takes
// NumberBFrames as its limit. That count may only shrink between the two calls, or entries could
// be written past the allocation.
void init_gop_structure(VideoState *p_Vid, InputConfig *p_Inp) {
  const int entries = p_Inp->NumberBFrames > 10 ? p_Inp->NumberBFrames : 10;
  p_Vid->gop_structure = static_cast<ExplicitGopEntry *>(std::calloc(entries, sizeof(ExplicitGopEntry)));
  if (!p_Vid->gop_structure) alloc_failure_exit("init_gop_structure: gop_structure");
}

void free_gop_structure(VideoState *p_Vid) {
  std::free(p_Vid->gop_structure);
  p_Vid->gop_structure = nullptr;
}

// Walks the string once with c, each field consuming its own characters. B1R0T0B0E2T1 gives entry
// 0 display order 1, reference, offset 0, layer 0, and entry 1 display order 0, non-reference,
// offset 2, layer 1. White space is accepted before an entry but not inside one.
void parse_explicit_hierarchy(VideoState *p_Vid, InputConfig *p_Inp) {
  const char *c = p_Inp->ExplicitHierarchyFormat;
  while (std::isspace(static_cast<unsigned char>(*c))) ++c;
  if (!*c) gop_error("ExplicitHierarchyFormat is empty. Please check configuration file.");
  const int max_frames = p_Inp->NumberBFrames;
  const int qp_min = -6 * (p_Inp->OutputBitDepthLuma - 8);
  ExplicitGopEntry *gop = p_Vid->gop_structure;
  int count = 0;
  while (*c) {
    // Tested before gop[count] is touched, which keeps writes within the array; with NumberBFrames
    // at 0 even the first entry is refused.
    if (count >= max_frames) {
      gop_error("Total number of frames in Enhancement GOP need to be fewer or equal to NumberBFrames parameter.");
    }
    ExplicitGopEntry &e = gop[count];
    switch (*c++) {
      case 'P': case 'p': e.slice_type = P_SLICE; break;
      case 'B': case 'b': e.slice_type = B_SLICE; break;
      case 'I': case 'i': e.slice_type = I_SLICE; break;
      default: gop_error("Slice Type invalid in ExplicitHierarchyFormat param. Please check configuration file.");
    }
    if (!read_number(c, e.display_no)) {
      gop_error("Slice Type needs to be followed by Display Order. Please check configuration file.");
    }
    if (e.display_no < 0 || e.display_no >= max_frames) {
      refuse_keysf(400, "ExplicitHierarchyFormat", "Invalid Frame Order value. Frame position needs to be in [0,%d] range.",
               max_frames - 1);
    }
    // Compares with the entries already parsed, so in B1R0B1E2 the second entry is refused because
    // entry 0 holds display order 1.
    for (int k = 0; k < count; ++k) {
      if (gop[k].display_no == e.display_no) {
        refuse_keysf(400, "ExplicitHierarchyFormat", "Frame Order value %d in frame %d already used for enhancement frame %d.",
                 e.display_no, count, k);
      }
    }
    // On a string that ends here this reads the terminator and moves c past it; the default case
    // does not return, so c is not read again.
    switch (*c++) {
      case 'E': case 'e': e.reference_idc = e.reference_flag = 0; break;
      case 'R': case 'r': e.reference_idc = e.reference_flag = 1; break;
      default: gop_error("Reference_IDC invalid in ExplicitHierarchyFormat param. Please check configuration file.");
    }
    int qp = 0;
    if (!read_number(c, qp)) gop_error("Reference_IDC needs to be followed by QP. Please check configuration file.");
    e.qp_offset = qp < qp_min ? qp_min : (qp > 51 ? 51 : qp);
    // The temporal layer is read after any QP offset, however many digits it has.
    e.temporal_layer = 0;
    if (*c == 'T' || *c == 't') {
      ++c;
      // The result is ignored on purpose: a T without digits keeps layer 0.
      read_number(c, e.temporal_layer);
    } else if (p_Inp->NumberOfViews > 1) {
      refuse_keys("ExplicitHierarchyFormat, NumberOfViews", "Temporal layer must be provided during MVC coding\n", 400);
    }
    ++count;
    while (std::isspace(static_cast<unsigned char>(*c))) ++c;
  }
  // From here on NumberBFrames is the number of entries found, which also becomes the limit if the
  // string is parsed again.
  p_Inp->NumberBFrames = count;
}

}  // namespace quill::pack
