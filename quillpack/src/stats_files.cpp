// Statistics files of a run: "stats.dat" (rewritten), "log.dat", "data.txt",
// and with ReportFrameStats "stat_frame.dat" and "log_mode.dat" (appended).
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "banner.h"
#include "input_config.h"
#include "encoder.h"
#include "error_exit.h"
#include "global.h"
#include "motion_search.h"
#include "report.h"
#include "stats.h"

namespace quill::pack {

namespace {

// The text is 103 characters long, and the paddings passed to title_line are chosen around that
// length. Changing the wording means recomputing them: stat_frame_title uses 12 + 103 + 350 = 465,
// the width of its dash lines, and log_title uses 26 + 103 + 177 = 306.
constexpr const char *kTitleSentence =
    "Encoder statistics. This file is generated during first encoding session, new sessions will be appended";

constexpr const char *kModeColumnNames[] = {
    "  I4  ", "  I8  ", " I16  ", " IC0  ", " IC1  ", " IC2  ", " IC3  ", " PI4  ", " PI8  ", " PI16 ", "  P0  ",
    "  P1  ", "  P2  ", "  P3  ", " P1*4*", " P1*8*", " P2*4*", " P2*8*", " P3*4*", " P3*8*", "  P8  ", " P8:4 ",
    " P4*4*", " P4*8*", " P8:5 ", " P8:6 ", " P8:7 ", " BI4  ", " BI8  ", " BI16 ", "  B0  ", "  B1  ", "  B2  ",
    "  B3  ", " B0*4*", " B0*8*", " B1*4*", " B1*8*", " B2*4*", " B2*8*", " B3*4*", " B3*8*", "  B8  ", " B8:0 ",
    "B80*4*", "B80*8*", " B8:4 ", " B4*4*", " B4*8*", " B8:5 ", " B8:6 ", " B8:7 "};
// Guards only the number of headings. A swapped pair would still compile and mislabel two columns.
static_assert(sizeof kModeColumnNames / sizeof kModeColumnNames[0] == 52);

// Indexed directly by the metric keys, so the order is part of the meaning: 0 prints SAD, 1 SSE
// and 2 Hadamard SAD. log.dat prints the bare digits of the motion search metrics instead.
constexpr const char *kDistortionNames[] = {"SAD", "SSE", "Hadamard SAD"};
// The metric keys accept 3, which has no name.
const char *distortion_name(int m) { return m >= 0 && m < 3 ? kDistortionNames[m] : "unknown"; }

// Each text is eight characters plus the terminating null, which is why the arrays hold nine.
// Callers print them with "%1.5s", which cuts them to MM/DD and HH:MM.
struct DateTime {
  char date[9];  // MM/DD/YY
  char time[9];  // HH:MM:SS
};

// Reads the clock once and formats both texts from that one value, so date and time belong to the
// same moment even when the call falls at midnight. The result is in local time.
DateTime now_texts() {
  DateTime dt{};
  const std::time_t t = std::time(nullptr);
  std::tm tmv{};
  localtime_r(&t, &tmv);
  std::strftime(dt.date, sizeof dt.date, "%m/%d/%y", &tmv);
  std::strftime(dt.time, sizeof dt.time, "%H:%M:%S", &tmv);
  return dt;
}

// Writes the leading columns shared by stat_frame.dat and log_mode.dat: version, date, time and
// sequence name. It ends after the name's bar without a newline, because the caller goes on with
// its own columns on the same line.
void write_record_head(FILE *f, const char *input_name) {
  const DateTime dt = now_texts();
  std::fprintf(f, "|%4s/%s", QUILL_VERSION, QUILL_EXTENSION);
  std::fprintf(f, "| %1.5s |", dt.date);
  std::fprintf(f, " %1.5s |", dt.time);
  // The precision of 30 alone would keep the start of a long name. Passing the tail first keeps
  // its end, where the file name follows the directories. Shorter names are padded on the left to
  // the same width.
  std::fprintf(f, "%30.30s|", sequence_tail(input_name, 30));
}

// Writes no leading bar and no newline, so the caller must already have ended its own headings
// with a bar and has to finish the line itself.
void write_mode_column_names(FILE *f) {
  for (const char *name : kModeColumnNames)
    std::fprintf(f, "%s|", name);
}

// The 52 mode columns of a CodingStats record.
void write_mode_columns(FILE *f, const CodingStats *s) {
  auto col = [f](int64_t v) { std::fprintf(f, " %5" PRId64 "|", v); };
  // Both tables are indexed by slice type first and mode second. The second one adds a transform
  // index, whose values 0 and 1 go to the columns marked *4* and *8*.
  const auto &mc = s->mode_count;
  const auto &mt = s->mode_transform_count;
  // Modes 9, 13 and 10 are the intra 4x4, 8x8 and 16x16 counts, the same indexes write_stats_file
  // labels that way. They are out of numeric order because the headings run I4, I8, I16.
  col(mc[I_SLICE][9]);
  col(mc[I_SLICE][13]);
  col(mc[I_SLICE][10]);
  for (int k = 0; k < 4; ++k)
    col(s->intra_chroma_mode_count[k]);
  col(mc[P_SLICE][9]);
  col(mc[P_SLICE][13]);
  col(mc[P_SLICE][10]);
  for (int m = 0; m < 4; ++m)
    col(mc[P_SLICE][m]);
  // Starts at mode 1, since the P headings have no transform split for mode 0. The B loop further
  // down starts at 0 because its headings include B0*4* and B0*8*.
  for (int m = 1; m <= 3; ++m) {
    col(mt[P_SLICE][m][0]);
    col(mt[P_SLICE][m][1]);
  }
  // The 8x8 total in mode 8 comes before the sub-block modes 4 to 7. Of these, only mode 4 is
  // followed by its two transform counts.
  col(mc[P_SLICE][8]);
  col(mc[P_SLICE][4]);
  col(mt[P_SLICE][4][0]);
  col(mt[P_SLICE][4][1]);
  for (int m = 5; m <= 7; ++m)
    col(mc[P_SLICE][m]);
  col(mc[B_SLICE][9]);
  col(mc[B_SLICE][13]);
  col(mc[B_SLICE][10]);
  for (int m = 0; m < 4; ++m)
    col(mc[B_SLICE][m]);
  for (int m = 0; m <= 3; ++m) {
    col(mt[B_SLICE][m][0]);
    col(mt[B_SLICE][m][1]);
  }
  col(mc[B_SLICE][8]);
  // The B8:0 column is not stored anywhere. It is the sum of the two transform counts, which then
  // follow in columns of their own: counts of 12 and 30 print as 42, 12 and 30.
  const auto &d8 = s->direct8x8_transform_count[B_SLICE];
  std::fprintf(f, " %d|", d8[0] + d8[1]);
  std::fprintf(f, " %5d|", d8[0]);
  std::fprintf(f, " %5d|", d8[1]);
  col(mc[B_SLICE][4]);
  col(mt[B_SLICE][4][0]);
  col(mt[B_SLICE][4][1]);
  for (int m = 5; m <= 7; ++m)
    col(mc[B_SLICE][m]);
}

// Pads the title with an empty string printed at a given field width. The two bars take the place
// of the two blanks that write_dash_line puts around its dashes, so the box closes when both
// paddings plus the title length equal the dash count.
void title_line(FILE *f, int lead_spaces, int trail_spaces) {
  std::fprintf(f, "|%*s%s%*s|\n", lead_spaces, "", kTitleSentence, trail_spaces, "");
}

// Opens a statistics file for appending and gives it a title only when it is new, so that many
// runs share one heading. The caller owns the returned stream and closes it. An existing file of
// length zero counts as existing and gets no title.
FILE *open_with_title(const char *name, const char *keys, void (*write_title)(FILE *)) {
  // The probe has to come before the append open, because that open creates a missing file and the
  // test would then find it every time.
  FILE *probe = std::fopen(name, "r");
  const bool exists = probe != nullptr;
  if (probe)
    std::fclose(probe);
  FILE *f = open_appended_stats_file(name, keys);
  if (!exists)
    write_title(f);
  return f;
}

// Writes only the boxed title. The column headings of stat_frame.dat come from write_frame_stats,
// which repeats them for each run rather than once per file.
void stat_frame_title(FILE *f) {
  write_dash_line(f, 465);
  title_line(f, 12, 350);
  write_dash_line(f, 465);
}

// Unlike stat_frame.dat, this file has its column headings inside the title block, so they appear
// once, when the file is created. The columns must stay in step with the prints in
// write_log_files.
void log_title(FILE *f) {
  write_dash_line(f, 306);
  title_line(f, 26, 177);
  write_dash_line(f, 306);
  std::fprintf(f, "|     ver     | Date  | Time  |               Sequence                 | #Img |P/MbInt| QPI| QPP| QPB| "
                  "Format  |Iperiod| #B | FMES | Hdmd | S.R |#Ref | Freq |Coding|RD-opt|Intra upd|8x8Tr| SNRY 1| SNRU 1| "
                  "SNRV 1| SNRY N| SNRU N| SNRV N|#Bitr I|#Bitr P|#Bitr B|#Bitr IPB|     Total Time   |      Me Time     "
                  "|\n");
  write_dash_line(f, 306);
}

// The headings up to QP match write_record_head followed by the QP cell in write_mode_log. The
// remaining ones come from the shared table of mode names.
void log_mode_title(FILE *f) {
  write_dash_line(f, 424);
  title_line(f, 26, 177);
  write_dash_line(f, 424);
  std::fprintf(f, "|     ver     | Date  | Time  |    Sequence                  | QP |");
  write_mode_column_names(f);
  std::fprintf(f, "\n");
  write_dash_line(f, 424);
}

// A list-specific limit of 0 means that no separate limit is set, so the general number of
// references is reported. With NumberReferenceFrames at 4, a value of 0 reports 4 and a value of 2
// reports 2.
int refs_or_total(int refs, const InputConfig *p_Inp) { return refs ? refs : p_Inp->NumberReferenceFrames; }

}  // namespace

// The line takes n + 2 characters before the newline, because a blank stands at each end where
// title_line prints its bars.
void write_dash_line(FILE *file, int n) {
  std::fputc(' ', file);
  for (int i = 0; i < n; ++i)
    std::fputc('-', file);
  std::fputs(" \n", file);
}

// Callers use the returned stream without testing it for null, so a failed open has to end in one
// of the two error calls. Pass the configuration keys behind the file in `keys`, or null when no
// key governs it, as for log.dat.
FILE *open_appended_stats_file(const char *name, const char *keys) {
  FILE *f = std::fopen(name, "at");
  if (!f) {
    if (keys != nullptr) refuse_keysf(500, keys, "Error open file %.200s", name);
    error_exitf(500, "Error open file %.200s  \n", name);
  }
  return f;
}

// Returns a pointer into `name` itself, so nothing is allocated and the result lives only as long
// as the argument. For a 42-character name and a width of 30 it points at offset 12, leaving the
// last 30 characters. A name that fits comes back unchanged.
const char *sequence_tail(const char *name, int width) {
  const size_t n = std::strlen(name);
  return n > static_cast<size_t>(width) ? name + (n - static_cast<size_t>(width)) : name;
}

// Appends one record for the picture just coded. The file is opened and closed again on each call,
// so every record has been handed over to the system before the next picture starts.
void write_frame_stats(VideoState *p_Vid, InputConfig *p_Inp) {
  FILE *f = open_with_title("stat_frame.dat", "ReportFrameStats", stat_frame_title);
  // The headings are printed ahead of the first record only, and the flag is cleared once that
  // record is written. report_layer closes the block with a dash line at the end of the layer.
  if (p_Vid->frame_stats_first_record) {
    std::fprintf(f, "|     ver     | Date  | Time  |    Sequence                  |Frm | QP |P/MbInt|   Bits   |  SNRY  "
                    "|  SNRU  |  SNRV  |");
    write_mode_column_names(f);
    std::fprintf(f, "\n");
    write_dash_line(f, 480);
  }
  write_record_head(f, p_Inp->input_file[0].name);
  std::fprintf(f, "%3d |", p_Vid->frame_no);
  std::fprintf(f, "%3d |", p_Vid->qp);
  std::fprintf(f, "  %d/%d  |", p_Inp->PicInterlace, p_Inp->MbInterlace);

  const CodingStats *s = p_Vid->p_Stats;
  const int voidx = get_view_order_index(p_Inp, p_Vid->current_view_id);
  int64_t bits;
  if (p_Vid->frame_index == 0 && p_Vid->frame_num == 0 && voidx == 0) {
    bits = s->bits_by_type[I_SLICE];
  } else {
    bits = s->bit_counter_at_last_picture - p_Vid->frame_stats_bit_snapshot;
    p_Vid->frame_stats_bit_snapshot = s->bit_counter_at_last_picture;
  }
  std::fprintf(f, " %9d|", static_cast<int>(bits));
  const float *psnr = p_Vid->p_Dist->metric[PSNR].value;
  std::fprintf(f, " %2.4f| %2.4f| %2.4f|", psnr[0], psnr[1], psnr[2]);

  // A record must fill all its mode columns even when there are no statistics for the current
  // picture. They are then read from this default object, which is built once and shared by later
  // calls.
  static const CodingStats kNoPicture;
  write_mode_columns(f, p_Vid->current_picture_stats ? p_Vid->current_picture_stats : &kNoPicture);
  std::fprintf(f, "\n");
  p_Vid->frame_stats_first_record = 0;
  std::fclose(f);
}

// Prints the mode table of slice type `t` and returns its motion bits per picture, which
// write_stats_file prints later in the Motion Info row. `pictures` is a divisor and must not be 0.
// report_layer guarantees that by raising the P, B and SP counts to at least 1.
double write_mode_table(FILE *file, const CodingStats *s, int t, int64_t pictures, const char *label) {
  const double n = static_cast<double>(pictures);
  std::fprintf(file, "\n ---------------------|----------------|-----------------|");
  std::fprintf(file, "\n   %8s           |   Mode used    | MotionInfo bits |", label);
  std::fprintf(file, "\n ---------------------|----------------|-----------------|");
  struct Row {
    const char *text;
    int mode;
  };
  // Each text is used as a printf format taking one 64-bit count and then one double, so a new row
  // must keep both in that order. The printed mode number is not always the index: the row
  // labelled Mode 4 reads index 8.
  constexpr Row kInter[] = {{"\n Mode  0  (copy)      |  %5" PRId64 "         |    %8.2f     |", 0},
                            {"\n Mode  1  (16x16)     |  %5" PRId64 "         |    %8.2f     |", 1},
                            {"\n Mode  2  (16x8)      |  %5" PRId64 "         |    %8.2f     |", 2},
                            {"\n Mode  3  (8x16)      |  %5" PRId64 "         |    %8.2f     |", 3},
                            {"\n Mode  4  (8x8)       |  %5" PRId64 "         |    %8.2f     |", 8}};
  for (const Row &r : kInter)
    std::fprintf(file, r.text, s->mode_count[t][r.mode], static_cast<double>(s->mode_bits[t][r.mode]) / n);
  std::fprintf(file, "\n Mode  5  intra 4x4   |  %5" PRId64 "         |-----------------|", s->mode_count[t][9]);
  std::fprintf(file, "\n Mode  6  intra 8x8   |  %5" PRId64 "         |", s->mode_count[t][13]);
  std::fprintf(file, "\n Mode  7+ intra 16x16 |  %5" PRId64 "         |", s->mode_count[t][10]);
  std::fprintf(file, "\n Mode     intra IPCM  |  %5" PRId64 "         |", s->mode_count[t][14]);
  // Adds the same five modes as the table above. Mode bits of 100, 400, 200, 200 and 300 make
  // 1200, and over 4 pictures the result is 300.
  const int64_t motion =
      s->mode_bits[t][0] + s->mode_bits[t][1] + s->mode_bits[t][2] + s->mode_bits[t][3] + s->mode_bits[t][8];
  return static_cast<double>(motion) / n;
}

// Writes the whole report of a run from totals that report_layer has already completed: the bit
// rates in `s` and the picture counts and bit sums in `bit_use`. Column 0 of `bit_use` is the
// divisor for a slice type, and column 1 is the sum of its bits.
void write_stats_file(VideoState *p_Vid, InputConfig *p_Inp, CodingStats *s, const BitUseTable bit_use) {
  // An empty StatsFile takes the default name, so later readers of the key see it too.
  if (p_Inp->StatsFile[0] == '\0')
    std::snprintf(p_Inp->StatsFile, sizeof p_Inp->StatsFile, "%s", "stats.dat");
  // Mode "wt" empties an existing file, so only the latest report remains, in contrast to the log
  // files, which grow with each run.
  FILE *f = std::fopen(p_Inp->StatsFile, "wt");
  if (!f) {
    refuse_keysf(500, "StatsFile", "Error open file %.200s", p_Inp->StatsFile);
  }

  std::fprintf(f, " -------------------------------------------------------------- \n");
  std::fprintf(f, "  This file contains statistics for the last encoded sequence   \n");
  std::fprintf(f, " -------------------------------------------------------------- \n");
  std::fprintf(f, " Sequence                     : %s\n", p_Inp->input_file[0].name);
  std::fprintf(f, " No.of coded pictures         : %4d\n", s->coded_pictures);
  std::fprintf(f, " Freq. for encoded bitstream  : %4.0f\n", p_Inp->output.frame_rate);
  std::fprintf(f, " I Slice Bitrate(kb/s)        : %6.2f\n", s->bit_rate_by_type[I_SLICE] / 1000);
  std::fprintf(f, " P Slice Bitrate(kb/s)        : %6.2f\n", s->bit_rate_by_type[P_SLICE] / 1000);
  std::fprintf(f, " B Slice Bitrate(kb/s)        : %6.2f\n", s->bit_rate_by_type[B_SLICE] / 1000);
  std::fprintf(f, " Total Bitrate(kb/s)          : %6.2f\n", s->bit_rate / 1000);

  const int me_metric[3] = {p_Inp->MEDistortionFPel, p_Inp->MEDistortionHPel, p_Inp->MEDistortionQPel};
  for (int level = 0; level < 3; ++level)
    std::fprintf(f, " ME Level %1d Metric            : %s\n", level, distortion_name(me_metric[level]));
  std::fprintf(f, " Mode Decision Metric         : %s\n", distortion_name(p_Inp->MDDistortion));
  std::fprintf(f, p_Inp->ChromaMEEnable == 1 ? " ME for components            : YCbCr\n"
                                             : " ME for components            : Y\n");
  std::fprintf(f, " Image format                 : %dx%d\n", p_Inp->OutputWidth, p_Inp->OutputHeight);
  std::fprintf(f, p_Inp->MbLineIntraUpdate ? " Error robustness             : On\n"
                                           : " Error robustness             : Off\n");
  std::fprintf(f, " Search range                 : %d\n", p_Inp->SearchRange);
  std::fprintf(f, " Total number of references   : %d\n", p_Inp->NumberReferenceFrames);
  std::fprintf(f, " References for P slices      : %d\n", refs_or_total(p_Inp->PList0References, p_Inp));
  // The reference limits for B slices mean nothing in a run without B pictures, so both lines are
  // left out then.
  if (s->pictures_by_type[B_SLICE] != 0) {
    std::fprintf(f, " List0 refs for B slices      : %d\n", refs_or_total(p_Inp->BList0References, p_Inp));
    std::fprintf(f, " List1 refs for B slices      : %d\n", refs_or_total(p_Inp->BList1References, p_Inp));
  }
  std::fprintf(f, " Profile/Level IDC            : (%d,%d)\n", p_Inp->ProfileIDC, p_Inp->LevelIDC);
  std::fprintf(f, p_Inp->SymbolMode ? " Entropy coding method        : CABAC\n"
                                    : " Entropy coding method        : CAVLC\n");
  if (p_Inp->MbInterlace)
    std::fprintf(f, " MB Field Coding : On \n");
  if (p_Inp->SearchMode == 3)
    epzs_report_settings(p_Inp, f, 1);
  switch (p_Inp->RestrictSearchRange) {
  case 2: std::fprintf(f, " Search range restrictions    : none\n"); break;
  case 1: std::fprintf(f, " Search range restrictions    : older reference frames\n"); break;
  default: std::fprintf(f, " Search range restrictions    : smaller blocks and older reference frames\n"); break;
  }
  std::fprintf(f, p_Inp->RDOptimization ? " RD-optimized mode decision   : used\n"
                                        : " RD-optimized mode decision   : not used\n");

  const DistortionMetric &psnr = p_Vid->p_Dist->metric[PSNR];
  std::fprintf(f, "\n ---------------------|----------------|---------------|");
  std::fprintf(f, "\n     Item             |     Intra      |   All frames  |");
  std::fprintf(f, "\n ---------------------|----------------|---------------|");
  std::fprintf(f, "\n SNR Y(dB)            |");
  std::fprintf(f, " %5.2f          |", psnr.average_by_type[I_SLICE][0]);
  std::fprintf(f, " %5.2f         |", psnr.average[0]);
  std::fprintf(f, "\n SNR U/V (dB)         |");
  std::fprintf(f, " %5.2f/%5.2f    |", psnr.average_by_type[I_SLICE][1], psnr.average_by_type[I_SLICE][2]);
  std::fprintf(f, " %5.2f/%5.2f   |", psnr.average[1], psnr.average[2]);
  std::fprintf(f, "\n ---------------------|----------------|---------------|");
  std::fprintf(f, "\n");

  const char *R4 = "\n ---------------------|----------------|---------------|---------------|";
  std::fprintf(f, "%s", R4);
  std::fprintf(f, "\n     SNR              |        I       |       P       |       B       |");
  std::fprintf(f, "%s", R4);
  const char *snr_rows[3] = {"\n SNR Y(dB)            |      %5.3f    |     %5.3f    |     %5.3f    |",
                             "\n SNR U(dB)            |      %5.3f    |     %5.3f    |     %5.3f    |",
                             "\n SNR V(dB)            |      %5.3f    |     %5.3f    |     %5.3f    |"};
  for (int k = 0; k < 3; ++k)
    std::fprintf(f, snr_rows[k], psnr.average_by_type[I_SLICE][k], psnr.average_by_type[P_SLICE][k],
                 psnr.average_by_type[B_SLICE][k]);
  std::fprintf(f, "%s", R4);
  std::fprintf(f, "\n");

  // The divisor is at least 1, so a slice type without macroblocks does not divide by zero. A QP
  // sum of 2800 over 100 macroblocks gives 28.000.
  auto mean_qp = [s](int t) {
    const int64_t n = s->macroblock_count[t] > 1 ? s->macroblock_count[t] : 1;
    return static_cast<double>(s->qp_sum[t]) / static_cast<double>(n);
  };
  std::fprintf(f, "%s", R4);
  std::fprintf(f, "\n     Ave Quant        |        I       |       P       |       B       |");
  std::fprintf(f, "%s", R4);
  std::fprintf(f, "\n        QP            |      %5.3f    |     %5.3f    |     %5.3f    |", mean_qp(I_SLICE),
               mean_qp(P_SLICE), mean_qp(B_SLICE));
  std::fprintf(f, "%s", R4);
  std::fprintf(f, "\n");

  const char *R2 = "\n ---------------------|----------------|";
  std::fprintf(f, "%s", R2);
  std::fprintf(f, "\n   Intra              |   Mode used    |");
  std::fprintf(f, "%s", R2);
  std::fprintf(f, "\n Mode 0  intra 4x4    |  %5" PRId64 "         |", s->mode_count[I_SLICE][9]);
  std::fprintf(f, "\n Mode 1  intra 8x8    |  %5" PRId64 "         |", s->mode_count[I_SLICE][13]);
  std::fprintf(f, "\n Mode 2+ intra 16x16  |  %5" PRId64 "         |", s->mode_count[I_SLICE][10]);
  std::fprintf(f, "\n Mode    intra IPCM   |  %5" PRId64 "         |", s->mode_count[I_SLICE][14]);

  // These stay 0 when a slice type has no pictures and its table is skipped, so the Motion Info
  // row can print both without a further test.
  double motion_p = 0.0, motion_b = 0.0;
  if (s->pictures_by_type[P_SLICE] != 0)
    motion_p = write_mode_table(f, s, P_SLICE, bit_use[P_SLICE][0], "P Slice ");
  if (s->pictures_by_type[B_SLICE] != 0)
    motion_b = write_mode_table(f, s, B_SLICE, bit_use[B_SLICE][0], "B Slice ");
  // The returned average is dropped here, because the Motion Info row has no SP column.
  if (s->pictures_by_type[SP_SLICE] != 0)
    write_mode_table(f, s, SP_SLICE, bit_use[SP_SLICE][0], "SP Slice");
  std::fprintf(f, "%s", R2);
  std::fprintf(f, "\n");

  // Bit usage per picture of each type; a run without I pictures has an intra
  // column of 0.
  const char *R5 = "\n ---------------------|----------------|----------------|----------------|----------------|";
  std::fprintf(f, "%s", R5);
  std::fprintf(f, "\n  Bit usage:          |      Intra     |      Inter     |    B frame     |    SP frame    |");
  std::fprintf(f, "%s", R5);
  // The guarded division matters for the intra column, whose picture count in `bit_use` may be 0
  // while the other types have at least 1. Header bits of 1200 over 4 pictures print as 300.00.
  auto per_picture = [&](const int64_t (&v)[NUM_SLICE_TYPES], int t) {
    return ratio_or_zero(static_cast<double>(v[t]), static_cast<double>(bit_use[t][0]));
  };
  // Fills the intra, inter and B columns and leaves SP out. row4 is the variant for the
  // coefficient rows, which carry a value for SP as well.
  auto row3 = [&](const char *label, const int64_t (&v)[NUM_SLICE_TYPES]) {
    std::fprintf(f, "%s", label);
    for (int t : {I_SLICE, P_SLICE, B_SLICE})
      std::fprintf(f, " %10.2f     |", per_picture(v, t));
  };
  auto row4 = [&](const char *label, const int64_t (&v)[NUM_SLICE_TYPES]) {
    std::fprintf(f, "%s", label);
    for (int t : {I_SLICE, P_SLICE, B_SLICE, SP_SLICE})
      std::fprintf(f, " %10.2f     |", per_picture(v, t));
  };
  row3("\n Header               |", s->header_bits);
  row3("\n Mode                 |", s->mb_type_bits);
  std::fprintf(f, "\n Motion Info          |");
  // Intra pictures have no motion information, so the column holds a fixed mark. The next two
  // values are already averages per picture and must not go through row3, which would divide
  // again.
  std::fprintf(f, "        ./.     |");
  std::fprintf(f, " %10.2f     |", motion_p);
  std::fprintf(f, " %10.2f     |", motion_b);
  row3("\n CBP Y/C              |", s->cbp_bits);
  row4("\n Coeffs. Y            |", s->luma_coeff_bits);
  row4("\n Coeffs. C            |", s->chroma_coeff_bits);
  row4("\n Coeffs. CB           |", s->cb_coeff_bits);
  row4("\n Coeffs. CR           |", s->cr_coeff_bits);
  row3("\n Delta quant          |", s->delta_qp_bits);
  row3("\n Stuffing Bits        |", s->stuffing_bits);

  const char *R3 = "\n ---------------------|----------------|----------------|----------------|";
  std::fprintf(f, "%s", R3);
  std::fprintf(f, "\n average bits/frame   |");
  // Column 1 of `bit_use` already holds the sum over all bit categories of the type, so this row
  // is an average of the total and not a sum of the rounded rows above.
  for (int t : {I_SLICE, P_SLICE, B_SLICE})
    std::fprintf(f, " %10.2f     |", ratio_or_zero(static_cast<double>(bit_use[t][1]), static_cast<double>(bit_use[t][0])));
  std::fprintf(f, "%s", R3);
  std::fprintf(f, "\n");
  std::fclose(f);
}

// Appends one line to log.dat and one to data.txt. It must run after report_layer has set the bit
// rates and turned the two time totals into milliseconds, because it prints them as they are.
void write_log_files(VideoState *p_Vid, InputConfig *p_Inp, CodingStats *s) {
  FILE *f = open_with_title("log.dat", nullptr, log_title);
  const DateTime dt = now_texts();
  std::fprintf(f, "|%5s/%-5s", QUILL_VERSION, QUILL_EXTENSION);
  std::fprintf(f, "| %1.5s |", dt.date);
  std::fprintf(f, " %1.5s |", dt.time);
  std::fprintf(f, "%40.40s|", sequence_tail(p_Inp->input_file[0].name, 40));
  std::fprintf(f, "%5d |  %d/%d  |", p_Inp->FramesToBeEncoded, p_Inp->PicInterlace, p_Inp->MbInterlace);
  std::fprintf(f, " %-3d| %-3d| %-3d|", p_Inp->QPISlice, p_Inp->QPPSlice, p_Inp->QPBSlice);
  std::fprintf(f, "%4dx%-4d|", p_Inp->OutputWidth, p_Inp->OutputHeight);
  std::fprintf(f, "  %3d  |%3d |", p_Inp->IntraPeriod, s->b_frames);
  // Modes 0 to 3 have names of their own, and any other value is logged as FS. Each text has the
  // same width, so the columns after it stay aligned.
  switch (p_Inp->SearchMode) {
  case 0: std::fprintf(f, "  FFS |"); break;
  case 1: std::fprintf(f, "  HEX |"); break;
  case 2: std::fprintf(f, " SHEX |"); break;
  case 3: std::fprintf(f, " EPZS |"); break;
  default: std::fprintf(f, "  FS  |"); break;
  }
  std::fprintf(f, "  %1d%1d%1d |", p_Inp->MEDistortionFPel, p_Inp->MEDistortionHPel, p_Inp->MEDistortionQPel);
  std::fprintf(f, " %3d | %2d  |", p_Inp->SearchRange, p_Inp->NumberReferenceFrames);
  std::fprintf(f, " %5.2f|", p_Inp->output.frame_rate);
  std::fprintf(f, p_Inp->SymbolMode ? " CABAC|" : " CAVLC|");
  std::fprintf(f, "   %d  |", p_Inp->RDOptimization);
  std::fprintf(f, p_Inp->MbLineIntraUpdate == 1 ? "   ON    |" : "   OFF   |");
  std::fprintf(f, "  %d  |", p_Inp->Transform8x8Mode);
  const DistortionMetric &psnr = p_Vid->p_Dist->metric[PSNR];
  std::fprintf(f, "%7.3f|%7.3f|%7.3f|", psnr.average_by_type[I_SLICE][0], psnr.average_by_type[I_SLICE][1],
               psnr.average_by_type[I_SLICE][2]);
  std::fprintf(f, "%7.3f|%7.3f|%7.3f|", psnr.average[0], psnr.average[1], psnr.average[2]);
  std::fprintf(f, "%7.0f|%7.0f|%7.0f|%9.0f|", s->bit_rate_by_type[I_SLICE], s->bit_rate_by_type[P_SLICE],
               s->bit_rate_by_type[B_SLICE], s->bit_rate);
  std::fprintf(f, "   %12d   |   %12d   |", static_cast<int>(p_Vid->total_coding_time),
               static_cast<int>(p_Vid->total_me_time));
  std::fprintf(f, "\n");
  std::fclose(f);

  // "data.txt": one numeric line, no title. A run without coded pictures has
  // no averages to give, so it writes no line rather than divide by zero.
  FILE *d = std::fopen("data.txt", "a");
  // A data.txt that cannot be opened is skipped without a message, whereas a failure on log.dat
  // ends in an error call. log.dat is already complete and closed by now, so returning here loses
  // nothing of it.
  if (!d)
    return;
  if (s->coded_pictures > 0 && (s->b_frames != 0 || p_Inp->FramesToBeEncoded != 0)) {
    const int64_t n = s->coded_pictures;
    const int64_t mean_bits = (s->bits_by_type[I_SLICE] + s->bit_counter) / n;
    // The total is in milliseconds and the result in seconds: 12000 ms over 48 pictures gives
    // 0.250.
    const double time_per_picture = static_cast<double>(p_Vid->total_coding_time) * 0.001 / static_cast<double>(n);
    // The constant zeros hold four columns in place, so that a reader splitting the line by
    // position finds the averages where it expects them. The line is left open here, and one of
    // the two branches below ends it.
    std::fprintf(d, "%3d %2d %2d %2.2f %2.2f %2.2f %5" PRId64 " %2.2f %2.2f %2.2f %5d %2.2f %2.2f %2.2f %5" PRId64 " ",
                 s->coded_pictures, p_Inp->QPISlice, p_Inp->QPPSlice, psnr.average_by_type[I_SLICE][0],
                 psnr.average_by_type[I_SLICE][1], psnr.average_by_type[I_SLICE][2], s->bits_by_type[I_SLICE], 0.0,
                 0.0, 0.0, 0, psnr.average[0], psnr.average[1], psnr.average[2], mean_bits);
    // The second test protects the division by the number of B pictures. Without any, the average
    // is written as 0, so the line has the same number of fields either way.
    if (s->b_frames != 0 && s->pictures_by_type[B_SLICE] != 0)
      std::fprintf(d, "%5" PRId64 " %.3f\n", s->bits_by_type[B_SLICE] / s->pictures_by_type[B_SLICE],
                   time_per_picture);
    else
      std::fprintf(d, "%5d %.3f\n", 0, time_per_picture);
  }
  std::fclose(d);
}

// Appends one record with the totals in `s`, which report_layer passes for the whole layer.
// write_frame_stats uses the same columns for a single picture.
void write_mode_log(VideoState *p_Vid, InputConfig *p_Inp, CodingStats *s) {
  FILE *f = open_with_title("log_mode.dat", "ReportFrameStats", log_mode_title);
  write_record_head(f, p_Inp->input_file[0].name);
  std::fprintf(f, "%3d |", p_Vid->qp);
  write_mode_columns(f, s);
  std::fprintf(f, "\n");
  std::fclose(f);
}

}  // namespace quill::pack
