// Start banners and parameter summary on standard output.
#include "banner.h"

#include <cstring>
#include <string>

#include "encoder.h"
#include "global.h"
#include "motion_search.h"
#include "stats.h"
#include "clip.h"

namespace quill::pack {

namespace {

// Turns numeric settings into the text of a start report on standard output. print_banner
// describes one layer and print_3dv_banner a texture and depth pair; both take names from the
// small helpers first and finish in print_column_header, which picks the title row for the
// per-picture lines. The functions only read the structs they are given, so the settings have to
// be final before the call. Verbose steers the amount: at 0 the report stops after the file names,
// the YUV format and the frame count, and a waiting notice replaces the column titles.
constexpr const char *kColourFormatNames[] = {"YUV 4:0:0", "YUV 4:2:0", "YUV 4:2:2", "YUV 4:4:4"};
constexpr const char *kDistortionNames[] = {"SAD", "SSE", "Hadamard SAD"};

// A value outside 0 to 3 yields "unknown" instead of an index beyond the table, so a format that
// was never set still prints.
const char *colour_format_name(int f) { return f >= 0 && f < 4 ? kColourFormatNames[f] : "unknown"; }
// The metric keys accept 3, which has no name.
const char *distortion_name(int m) { return m >= 0 && m < 3 ? kDistortionNames[m] : "unknown"; }

// Writes exactly n dashes and then ends the line, so callers add no newline of their own.
void dash_line(FILE *out, int n) {
  for (int i = 0; i < n; ++i)
    std::fputc('-', out);
  std::fputc('\n', out);
}

// A per-list count of 0 means that the list has no limit of its own, so the total is reported:
// with NumberReferenceFrames 4, a count of 0 prints 4 and a count of 2 prints 2.
int refs_or_total(int refs, const InputConfig *p_Inp) { return refs ? refs : p_Inp->NumberReferenceFrames; }

// One row of the column-header table: dash count and title line.
struct HeaderRow {
  // The first three fields are the lookup key. several and ssim are compared with 0 or 1, and a
  // negative ssim matches both settings; dashes is the length of the rule drawn above and below
  // the title.
  int verbose, several, ssim, dashes;
  const char *title;
};

// Each verbosity from 2 to 4 needs four rows, one for each pair of several and ssim, while
// verbosity 1 needs two because its layout has no SSIM columns. A combination without a row prints
// no header at all, so a new verbosity level needs its rows here.
constexpr HeaderRow kHeaderRows[] = {
    {1, 0, -1, 79, "Frame     Bit/pic    QP   SnrY    SnrU    SnrV    Time(ms) MET(ms) Frm/Fld Ref  \n"},
    {1, 1, -1, 84,
     "Frame     View  TId Bit/pic    QP   SnrY    SnrU    SnrV    Time(ms) MET(ms) Frm/Fld  Anchor/Non-Anchor Ref  \n"},
    {2, 0, 0, 97, "Frame     Bit/pic WP QP QL   SnrY    SnrU    SnrV    Time(ms) MET(ms) Frm/Fld   I D L0 L1 RDP Ref\n"},
    {2, 0, 1, 121,
     "Frame     Bit/pic WP QP QL   SnrY    SnrU    SnrV   SsimY   SsimU   SsimV    Time(ms) MET(ms) Frm/Fld   I D L0 "
     "L1 RDP Ref\n"},
    {2, 1, 0, 104,
     "Frame     View Bit/pic WP QP QL   SnrY    SnrU    SnrV    Time(ms) MET(ms) Frm/Fld   I D L0 L1 RDP Ref\n"},
    {2, 1, 1, 128,
     "Frame     View Bit/pic WP QP QL   SnrY    SnrU    SnrV   SsimY   SsimU   SsimV    Time(ms) MET(ms) Frm/Fld   I "
     "D L0 L1 RDP Ref\n"},
    {3, 0, 0, 102,
     "Frame      Bit/pic NVB WP QP QL   SnrY    SnrU    SnrV    Time(ms) MET(ms) Frm/Fld   I D L0 L1 RDP Ref\n"},
    {3, 0, 1, 126,
     "Frame      Bit/pic NVB WP QP QL   SnrY    SnrU    SnrV   SsimY   SsimU   SsimV    Time(ms) MET(ms) Frm/Fld   I "
     "D L0 L1 RDP Ref\n"},
    {3, 1, 0, 109,
     "Frame      View Bit/pic NVB WP QP QL   SnrY    SnrU    SnrV    Time(ms) MET(ms) Frm/Fld   I D L0 L1 RDP Ref\n"},
    {3, 1, 1, 133,
     "Frame      View Bit/pic NVB WP QP QL   SnrY    SnrU    SnrV   SsimY   SsimU   SsimV    Time(ms) MET(ms) Frm/Fld "
     "  I D L0 L1 RDP Ref\n"},
    {4, 0, 0, 112,
     "Frame      Bit/pic   Filler NVB  WP QP QL   SnrY    SnrU    SnrV    Time(ms) MET(ms) Frm/Fld   I D L0 L1 RDP "
     "Ref\n"},
    {4, 0, 1, 136,
     "Frame      Bit/pic   Filler NVB  WP QP QL   SnrY    SnrU    SnrV   SsimY   SsimU   SsimV    Time(ms) MET(ms) "
     "Frm/Fld   I D L0 L1 RDP Ref\n"},
    {4, 1, 0, 119,
     "Frame     View Bit/pic   Filler NVB  WP QP QL   SnrY    SnrU    SnrV    Time(ms) MET(ms) Frm/Fld   I D L0 L1 "
     "RDP Ref\n"},
    {4, 1, 1, 143,
     "Frame     View Bit/pic   Filler NVB  WP QP QL   SnrY    SnrU    SnrV   SsimY   SsimU   SsimV    Time(ms) "
     "MET(ms) Frm/Fld   I D L0 L1 RDP Ref\n"},
};

// Modes 0 to 3 have names, and any other value, negative ones included, is reported as full
// search.
void print_search_scheme(const InputConfig *p_Inp) {
  switch (p_Inp->SearchMode) {
  case 1: std::printf(" Motion Estimation Scheme          : HEX\n"); break;
  case 2: std::printf(" Motion Estimation Scheme          : SHEX\n"); break;
  case 3:
    std::printf(" Motion Estimation Scheme          : EPZS\n");
    // EPZS has settings of its own, which are reported right below the scheme line and therefore
    // have to go to the same stream.
    epzs_report_settings(p_Inp, stdout, 0);
    break;
  case 0: std::printf(" Motion Estimation Scheme          : Fast Full Search\n"); break;
  default: std::printf(" Motion Estimation Scheme          : Full Search\n"); break;
  }
}

// Only modes 0 and 1 have a format name; other values are reported as not supported, and the run
// is not stopped here.
void print_output_file_format(const InputConfig *p_Inp) {
  switch (p_Inp->OutFileMode) {
  case 0: std::printf(" Output File Format                : H.264/AVC Annex B Byte Stream Format \n"); break;
  case 1: std::printf(" Output File Format                : RTP Packet File Format \n"); break;
  default: std::printf(" Output File Format                : not supported\n"); break;
  }
}

}  // namespace

// The arguments several_views and ssim are flags, so any non-zero value counts as set. For
// verbosity 0 the table is bypassed and a rule of 79 dashes and the waiting notice are written
// instead.
void print_column_header(FILE *out, int verbose, int several_views, int ssim) {
  if (verbose == 0) {
    dash_line(out, 79);
    std::fprintf(out, "\nEncoding. Please Wait.\n\n");
    return;
  }
  for (const HeaderRow &r : kHeaderRows) {
    // Both flags are reduced to 0 or 1 before the comparison, because a configuration value such
    // as 2 would otherwise match no row. Verbosity 2 with one view and SSIM on selects the row {2,
    // 0, 1, 121}.
    if (r.verbose == verbose && r.several == (several_views ? 1 : 0) && (r.ssim < 0 || r.ssim == (ssim ? 1 : 0))) {
      dash_line(out, r.dashes);
      // The title strings carry their own newline and fputs adds none, so the closing rule starts
      // on a fresh line.
      std::fputs(r.title, out);
      dash_line(out, r.dashes);
      return;
    }
  }
}

// Writes one finished line, newline included, into out; snprintf cuts the text if size is too
// small. The tests run in order of priority: a positive b wins over the intra-only and SP cases,
// which are looked at only for sequences without B pictures.
void format_sequence_type(char *out, size_t size, const InputConfig *p_Inp, int b) {
  if (b > 0 && p_Inp->HierarchicalCoding) {
    std::snprintf(out, size, " Hierarchy (QP: I %d, P %d, B %d) \n", p_Inp->QPISlice, p_Inp->QPPSlice,
                  p_Inp->QPBSlice);
  } else if (b > 0) {
    // The pattern text grows by whole pieces while it stays within 79 characters.
    std::string seqtype = "I";
    // The piece is chosen once for the whole pattern. With b equal to 2 the text becomes
    // "I-B-B-P-B-B-P", or "I-RB-RB-P-RB-RB-P" when B pictures serve as references.
    const char *bpiece = p_Inp->BReferencePictures ? "-RB" : "-B";
    auto append = [&](const char *piece) {
      // A piece that would pass 79 characters is dropped whole, so the pattern never ends in half
      // a piece. With b equal to 30 and "-B", the first run and its "-P" reach 63 characters,
      // eight more pieces reach 79, and the rest is left out.
      if (seqtype.size() + std::strlen(piece) <= 79)
        seqtype += piece;
    };
    // Two runs of B pictures are written, enough to show how the pattern repeats.
    for (int k = 0; k < 2; ++k) {
      for (int i = 0; i < b; ++i)
        append(bpiece);
      append("-P");
    }
    // Reference B pictures are coded with an offset to the B QP, so the sum is printed, clipped to
    // the range 0 to 51: QPBSlice 28 with offset -2 prints 26, and 1 with offset -3 prints 0.
    if (p_Inp->BReferencePictures)
      std::snprintf(out, size, " %s (QP: I %d, P %d, RB %d) \n", seqtype.c_str(), p_Inp->QPISlice, p_Inp->QPPSlice,
                    clip3(0, 51, p_Inp->QPBSlice + p_Inp->BRefPicQPOffset));
    else
      std::snprintf(out, size, " %s (QP: I %d, P %d, B %d) \n", seqtype.c_str(), p_Inp->QPISlice, p_Inp->QPPSlice,
                    p_Inp->QPBSlice);
  } else if (p_Inp->IntraPeriod == 1 || p_Inp->IDRPeriod == 1) {
    std::snprintf(out, size, " IIII (QP: I %d) \n", p_Inp->QPISlice);
  } else if (p_Inp->SPPicturePeriodicity) {
    std::snprintf(out, size, " I-P-P-SP-P (QP: I %d, P %d, SP (%d, %d)) \n", p_Inp->QPISlice, p_Inp->QPPSlice,
                  p_Inp->QPSPSlice, p_Inp->QPSP2Slice);
  } else {
    std::snprintf(out, size, " IPPP (QP: I %d, P %d) \n", p_Inp->QPISlice, p_Inp->QPPSlice);
  }
}

// The title rule is chosen by verbosity, since the tables below it differ in width. p_Stats
// supplies only the number of B frames for the sequence type line.
void print_banner(VideoState *p_Vid, InputConfig *p_Inp, CodingStats *p_Stats) {
  switch (p_Inp->Verbose) {
  case 2:
    // The precision in %4.4s and %7.7s both pads and cuts the two strings, so the length of the
    // rule does not depend on how long the version text is.
    std::printf("--------------------------------------- Kestrel %4.4s %7.7s ----------------------------------------\n",
                QUILL_VERSION, QUILL_EXTENSION);
    break;
  case 3:
    std::printf(
        "------------------------------------------ Kestrel %4.4s %7.7s ------------------------------------------\n",
        QUILL_VERSION, QUILL_EXTENSION);
    break;
  default:
    std::printf("------------------------------- Kestrel %4.4s %7.7s -------------------------------\n", QUILL_VERSION,
                QUILL_EXTENSION);
    break;
  }
  // The bound MAX_VIEWS keeps the index inside the per-view arrays even if the configured number
  // of views is larger. Views are counted from 1 in the text and from 0 in the arrays.
  for (int v = 0; v < p_Inp->NumberOfViews && v < MAX_VIEWS; ++v)
    std::printf(" Input YUV file  %d                  : %s \n", v + 1, p_Inp->input_file[v].name);
  std::printf(" Output H.264 bitstream            : %s \n", p_Inp->OutputFile);
  // A descriptor of -1 marks a view without an open reconstruction file, and such a view gets no
  // line. The remaining views keep their own numbers.
  for (int v = 0; v < p_Inp->NumberOfViews && v < MAX_VIEWS; ++v)
    if (p_Vid->recon_view_files[v] != -1)
      std::printf(" Output YUV file  %d                : %s \n", v + 1, p_Inp->recon_view_name[v]);
  std::printf(" YUV Format                        : %s \n", colour_format_name(p_Vid->yuv_format));
  std::printf(" Force YUV400\t\t\t\t\t   : %d\n", p_Inp->ForceYUV400);
  std::printf(" Frames to be encoded              : %d\n", p_Inp->FramesToBeEncoded);

  if (p_Inp->Verbose != 0) {
    std::printf(" Freq. for encoded bitstream       : %3.2f\n", p_Inp->output.frame_rate);
    std::printf(" PicInterlace / MbInterlace        : %d/%d\n", p_Inp->PicInterlace, p_Inp->MbInterlace);
    std::printf(" Transform8x8Mode                  : %d\n", p_Inp->Transform8x8Mode);
    // The order of the array gives the refinement level its meaning: level 0 is full-pel, 1
    // half-pel and 2 quarter-pel.
    const int me_metric[3] = {p_Inp->MEDistortionFPel, p_Inp->MEDistortionHPel, p_Inp->MEDistortionQPel};
    for (int level = 0; level < 3; ++level)
      std::printf(" ME Metric for Refinement Level %1d  : %s\n", level, distortion_name(me_metric[level]));
    std::printf(" Mode Decision Metric              : %s\n", distortion_name(p_Inp->MDDistortion));
    if (p_Inp->ChromaMEEnable == 1)
      std::printf(" Motion Estimation for components  : YCbCr\n");
    else
      std::printf(" Motion Estimation for components  : Y\n");
    // The first pair is the configured output size, and the pair in parentheses is the size held
    // by the coder state; the two can differ.
    std::printf(" Image format                      : %dx%d (%dx%d)\n", p_Inp->OutputWidth, p_Inp->OutputHeight,
                p_Vid->width, p_Vid->height);
    if (p_Inp->MbLineIntraUpdate)
      std::printf(" Error robustness                  : On\n");
    else
      std::printf(" Error robustness                  : Off\n");
    std::printf(" Search range                      : %d\n", p_Inp->SearchRange);
    std::printf(" Total number of references        : %d\n", p_Inp->NumberReferenceFrames);
    std::printf(" References for P slices           : %d\n", refs_or_total(p_Inp->PList0References, p_Inp));
    std::printf(" References for B slices (L0, L1)  : %d, %d\n", refs_or_total(p_Inp->BList0References, p_Inp),
                refs_or_total(p_Inp->BList1References, p_Inp));
    // The pattern takes at most 79 characters and the QP text adds a few dozen, so 160 bytes hold
    // the line without a cut.
    char seqtype[160];
    format_sequence_type(seqtype, sizeof seqtype, p_Inp, p_Stats->b_frames);
    // The text from format_sequence_type brings its own leading space and newline, hence no "\n"
    // in this format.
    std::printf(" Sequence type                     :%s", seqtype);
    if (p_Inp->SymbolMode)
      std::printf(" Entropy coding method             : CABAC\n");
    else
      std::printf(" Entropy coding method             : CAVLC\n");
    std::printf(" Profile/Level IDC                 : (%d,%d)\n", p_Inp->ProfileIDC, p_Inp->LevelIDC);
    print_search_scheme(p_Inp);
    // The default case covers 0 as well as values without a meaning of their own, and both are
    // reported as the strongest restriction.
    switch (p_Inp->RestrictSearchRange) {
    case 2: std::printf(" Search range restrictions         : none\n"); break;
    case 1: std::printf(" Search range restrictions         : older reference frames\n"); break;
    default: std::printf(" Search range restrictions         : smaller blocks and older reference frames\n"); break;
    }
    if (p_Inp->RDOptimization)
      std::printf(" RD-optimized mode decision        : used\n");
    else
      std::printf(" RD-optimized mode decision        : not used\n");
    switch (p_Inp->PartitionMode) {
    case 0: std::printf(" Data Partitioning Mode            : 1 partition \n"); break;
    case 1: std::printf(" Data Partitioning Mode            : 3 partitions \n"); break;
    default: std::printf(" Data Partitioning Mode            : not supported\n"); break;
    }
    print_output_file_format(p_Inp);
  }
  // This stands outside the Verbose test because verbosity 0 still has to get its waiting notice.
  print_column_header(stdout, p_Inp->Verbose, p_Inp->NumberOfViews > 1, p_Inp->DistortionSSIM);
}

// Expects the depth layer's state and configuration as arguments and reaches the texture layer
// through p_OtherVid and p_OtherInp. If the state is not a depth layer, or either link is null, it
// prints nothing.
void print_3dv_banner(VideoState *p_Vid, InputConfig *p_Inp, CodingStats *p_Stats) {
  if (!p_Vid->is_depth || !p_Vid->p_OtherVid || !p_Vid->p_OtherInp)
    return;
  // From here on the prefix t stands for the texture layer and d for the depth layer; the depth
  // state itself stays p_Vid.
  const VideoState *tv = p_Vid->p_OtherVid;
  const InputConfig *ti = p_Vid->p_OtherInp;
  const InputConfig *di = p_Inp;

  switch (di->Verbose) {
  case 2:
    std::printf("----------------------------------------- 3DV-Osprey %4.4s %s ----------------------------------------\n",
                QUILL_VERSION, QUILL_EXTENSION);
    break;
  case 3:
    std::printf(
        "----------------------------------------- 3DV-Osprey %4.4s %s ------------------------------------------\n",
        QUILL_VERSION, QUILL_EXTENSION);
    break;
  default:
    std::printf("----------------------------------------- 3DV-Osprey %4.4s %s -------------------------------\n",
                QUILL_VERSION, QUILL_EXTENSION);
    break;
  }
  for (int v = 0; v < ti->NumberOfViews && v < MAX_VIEWS; ++v)
    std::printf(" Texture Input YUV file  %d        : %s \n", v + 1, ti->input_file[v].name);
  for (int v = 0; v < di->NumberOfViews && v < MAX_VIEWS; ++v)
    std::printf(" Depth   Input YUV file  %d        : %s \n", v + 1, di->input_file[v].name);
  // One bitstream name is printed for both layers, and it comes from the texture configuration.
  std::printf(" Output H.264 bitstream            : %s \n", ti->OutputFile);
  // The descriptors and the names must come from the same layer: tv goes with ti here, and p_Vid
  // goes with di in the next loop.
  for (int v = 0; v < ti->NumberOfViews && v < MAX_VIEWS; ++v)
    if (tv->recon_view_files[v] != -1)
      std::printf(" Texture Output YUV file  %d        : %s \n", v + 1, ti->recon_view_name[v]);
  for (int v = 0; v < di->NumberOfViews && v < MAX_VIEWS; ++v)
    if (p_Vid->recon_view_files[v] != -1)
      std::printf(" Depth   Output YUV file  %d        : %s \n", v + 1, di->recon_view_name[v]);
  std::printf(" YUV Format                        : Texture (%s) Depth (%s)\n", colour_format_name(tv->yuv_format),
              colour_format_name(p_Vid->yuv_format));
  std::printf(" Frames to be encoded              : %d\n", di->FramesToBeEncoded);

  if (di->Verbose != 0) {
    std::printf(" Freq. for encoded bitstream       : %3.2f\n", di->output.frame_rate);
    std::printf(" Transform8x8Mode                  : Texture( %d ) Depth( %d )\n", ti->Transform8x8Mode,
                di->Transform8x8Mode);
    const int tm[3] = {ti->MEDistortionFPel, ti->MEDistortionHPel, ti->MEDistortionQPel};
    const int dm[3] = {di->MEDistortionFPel, di->MEDistortionHPel, di->MEDistortionQPel};
    for (int level = 0; level < 3; ++level)
      std::printf(" ME Metric for Refinement Level %1d  : Texture( %s ) Depth( %s )\n", level,
                  distortion_name(tm[level]), distortion_name(dm[level]));
    std::printf(" Mode Decision Metric              : Texture( %s ) Depth( %s )\n", distortion_name(ti->MDDistortion),
                distortion_name(di->MDDistortion));
    std::printf(" Texture Image format              : %dx%d (%dx%d)\n", ti->OutputWidth, ti->OutputHeight, tv->width,
                tv->height);
    std::printf(" Depth   Image format              : %dx%d (%dx%d)\n", di->OutputWidth, di->OutputHeight,
                p_Vid->width, p_Vid->height);
    // Settings printed as a single value rather than as a pair, such as the search range, the
    // reference total and the entropy coder, are read from the depth configuration.
    std::printf(" Search range                      : %d\n", di->SearchRange);
    std::printf(" Total number of references        : %d\n", di->NumberReferenceFrames);
    std::printf(" References for P slices           : Texture( %d ) Depth( %d )\n",
                refs_or_total(ti->PList0References, ti), refs_or_total(di->PList0References, di));
    std::printf(" References for B slices (L0, L1)  : Texture( %d, %d ) Depth( %d, %d )\n",
                refs_or_total(ti->BList0References, ti), refs_or_total(ti->BList1References, ti),
                refs_or_total(di->BList0References, di), refs_or_total(di->BList1References, di));
    std::printf(" Sequence type                     :");
    // The B frame count of the one CodingStats passed in decides the sequence text for both
    // layers.
    const int b = p_Stats->b_frames;
    if (b > 0 && di->HierarchicalCoding)
      std::printf(" Hierarchy Texture( QP: I %d, P %d, B %d ) Depth( QP: I %d, P %d, B %d )\n", ti->QPISlice,
                  ti->QPPSlice, ti->QPBSlice, di->QPISlice, di->QPPSlice, di->QPBSlice);
    else if (b == 0 && (di->IntraPeriod == 1 || di->IDRPeriod == 1))
      std::printf(" IIII Texture( QP: I %d ) Depth( QP: I %d )\n", ti->QPISlice, di->QPISlice);
    else if (b == 0 && di->SPPicturePeriodicity == 0)
      std::printf(" IPPP Texture( QP: I %d, P %d ) Depth( QP: I %d, P %d )\n", ti->QPISlice, ti->QPPSlice,
                  di->QPISlice, di->QPPSlice);
    else  // B pictures without hierarchy, or SP pictures: no text of its own; the line is ended.
      std::printf("\n");
    if (di->SymbolMode)
      std::printf(" Entropy coding method             : CABAC\n");
    else
      std::printf(" Entropy coding method             : CAVLC\n");
    std::printf(" Profile/Level IDC                 : (%d,%d)\n", ti->ProfileIDC, ti->LevelIDC);
    // Both alternatives are literals without conversions, so using the chosen string as the format
    // needs no arguments.
    std::printf(ti->RDOptimization ? " Texture RD-optimized mode decision: used\n"
                                   : " Texture RD-optimized mode decision: not used\n");
    std::printf(di->RDOptimization ? " Depth RD-optimized mode decision  : used\n"
                                   : " Depth RD-optimized mode decision  : not used\n");
    print_output_file_format(ti);
  }
  // The column layout follows the texture configuration's Verbose and DistortionSSIM. The constant
  // 1 asks for the variant with a View column, whatever the number of views in each layer.
  print_column_header(stdout, ti->Verbose, 1, ti->DistortionSSIM);
}

}  // namespace quill::pack
