// Quality measurement against reference files, the per-picture status line
// and the final report with "log.dec" and "dataDec.txt".
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "error_exit.h"
#include "decoder_records.h"
#include "memalloc.h"
#include "parset_read.h"
#include "timing.h"

namespace quill::play {

namespace {

// Measures decoded pictures against a reference file and reports quality and speed on stdout and
// in two appended text files. For a picture, the PSNR step fills the statistics entry at layer *
// MAX_NUM_VIEWS + view, and the status line then prints it with the slice code prepared beforehand
// and adds the elapsed ticks to tot_time. The final report reads the averages, picture counters
// and time gathered that way. The picture counters are only read here, so the caller has to
// advance them.
constexpr const char *kDashes = "--------------------------------------------------------------------------\n";

// Views reported: those of the active subset sequence parameter set when it is
// valid, else one.
int reported_views(const VideoState *p_Vid) {
  const SubsetSeqParamSet *s = p_Vid->active_subset_sps;
  if (s != nullptr && s->Valid && s->num_views_minus1 >= 0) {
    int n = s->num_views_minus1 + 1;
    // The cap keeps a view index inside its own layer's run of MAX_NUM_VIEWS statistics entries.
    return n > MAX_NUM_VIEWS ? MAX_NUM_VIEWS : n;
  }
  return 1;
}

// Falls back to the index itself when there is no valid subset set, no id table, or the index lies
// past the last view.
int view_id_of(const VideoState *p_Vid, int voidx) {
  const SubsetSeqParamSet *s = p_Vid->active_subset_sps;
  if (s != nullptr && s->Valid && s->view_id != nullptr && voidx <= s->num_views_minus1) return s->view_id[voidx];
  return voidx;
}

// Seconds per picture for "dataDec.txt"; no pictures gives 0.
double seconds_per_picture(double seconds, int pictures, int non_reference) {
  // Ten pictures and four non-reference ones divide by 13. Zero pictures with one non-reference
  // picture makes the divisor 0, which the check below also catches.
  int divisor = non_reference != 0 ? pictures + non_reference - 1 : pictures;
  return divisor > 0 ? seconds / divisor : 0.0;
}

// Tests by opening for reading, so a file that exists but cannot be read counts as absent.
bool file_exists(const char *name) {
  FILE *f = std::fopen(name, "r");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

// Appends one run to the log, as a single row for one view or as a line per layer for several.
void write_log_dec(VideoState *p_Vid, int views) {
  const InputConfig *p_Inp = p_Vid->p_Inp;
  FILE *p_log;
  // The test has to come before the open, because append mode creates the file and the column
  // header is written only when it was absent.
  if (file_exists(LOGFILE)) {
    p_log = std::fopen(LOGFILE, "a");
    if (p_log == nullptr) {
      error_exitf(500, "Error open file %s for appending", LOGFILE);
    }
  } else {
    p_log = std::fopen(LOGFILE, "a");
    if (p_log == nullptr) {
      error_exitf(500, "Error open file %s for appending", LOGFILE);
    }
    std::fprintf(p_log,
                 " -------------------------------------------------------------------------------------------------"
                 "------------------\n");
    std::fprintf(p_log,
                 "|  Decoder statistics. This file is made first time, later runs are appended               |\n");
    std::fprintf(p_log,
                 " -------------------------------------------------------------------------------------------------"
                 "------------------ \n");
    std::fprintf(p_log,
                 "|   ver  | Date  | Time  |    Sequence        |#Img| Format  | YUV |Coding|SNRY 1|SNRU 1|SNRV 1|"
                 "SNRY N|SNRU N|SNRV N|\n");
    std::fprintf(p_log,
                 " -------------------------------------------------------------------------------------------------"
                 "------------------\n");
  }
  std::fprintf(p_log, "|%s/%-4s", VERSION, EXT_VERSION);

  // Both texts start empty, so a failed time conversion prints blank columns instead of stray
  // memory.
  char date[16] = "", clock[16] = "";
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) != nullptr) {
    std::strftime(date, sizeof(date), "%d-%b-%y", &local);
    std::strftime(clock, sizeof(clock), "%H:%M:%S", &local);
  }
  std::fprintf(p_log, "| %1.5s |", date);
  // The precision keeps five characters, so 14:07:32 is logged as 14:07.
  std::fprintf(p_log, " %1.5s |", clock);
  // Width and precision are both 20: short names are padded and long ones cut, which keeps the
  // later columns aligned.
  std::fprintf(p_log, "%20.20s|", p_Inp->infile);
  std::fprintf(p_log, "%3d |", p_Vid->number);
  std::fprintf(p_log, "%4dx%-4d|", p_Vid->width, p_Vid->height);
  static const char *const kYuv[4] = {"400", "420", "422", "444"};
  // The mask keeps the index within the four names whatever the stored format is.
  std::fprintf(p_log, " %s |", kYuv[p_Vid->yuv_format & 3]);
  if (p_Vid->active_pps != nullptr)
    std::fprintf(p_log, "%s", p_Vid->active_pps->entropy_coding_mode_flag ? " CABAC|" : " CAVLC|");

  const SnrStats *snr = p_Vid->snr;
  if (views == 1) {
    const SnrStats &s = snr[0];
    std::fprintf(p_log, "%6.4f|%6.4f|%6.4f|%6.4f|%6.4f|%6.4f|\n", s.snr1[0], s.snr1[1], s.snr1[2], s.snra[0],
                 s.snra[1], s.snra[2]);
  } else {
    // The first layer's values continue the row begun above; each further layer gets a line of its
    // own. Every value carries its view id, since the header has no columns for views.
    for (int layer = 0; layer < NUM_LAYERS; ++layer) {
      for (int v = 0; v < views; ++v) {
        const SnrStats &s = snr[layer * MAX_NUM_VIEWS + v];
        const int id = view_id_of(p_Vid, v);
        const float vals[6] = {s.snr1[0], s.snr1[1], s.snr1[2], s.snra[0], s.snra[1], s.snra[2]};
        for (float x : vals) std::fprintf(p_log, "View_%d %6.4f|", id, x);
      }
      std::fprintf(p_log, "\n");
    }
  }
  std::fclose(p_log);
}

// Appends one line of figures for the run. If the file cannot be opened the line is skipped and
// the run goes on.
void write_data_dec(VideoState *p_Vid, int views, double seconds) {
  FILE *f = std::fopen(DATADECFILE, "a");
  if (f == nullptr) return;
  // Two rows are reserved, so NUM_LAYERS must not exceed 2. The values are summed over the views
  // of a layer; with one view they are that view's own.
  double cur[2][3] = {}, avg[2][3] = {};
  for (int layer = 0; layer < NUM_LAYERS; ++layer)
    for (int v = 0; v < views; ++v)
      for (int c = 0; c < 3; ++c) {
        cur[layer][c] += p_Vid->snr[layer * MAX_NUM_VIEWS + v].snr[c];
        avg[layer][c] += p_Vid->snr[layer * MAX_NUM_VIEWS + v].snra[c];
      }
  // The literal zeros hold fixed columns, so the number and order of fields stay the same on every
  // line.
  std::fprintf(f,
               "%3d %2d %2d %2.2f %2.2f %2.2f %2.2f %2.2f %2.2f %5d %2.2f %2.2f %2.2f %5d %2.2f %2.2f %2.2f %2.2f "
               "%2.2f %2.2f %5d %.3f\n",
               p_Vid->number, 0, p_Vid->last_slice_qp, cur[0][0], cur[0][1], cur[0][2], cur[1][0], cur[1][1],
               cur[1][2], 0, 0.0, 0.0, 0.0, 0, avg[0][0], avg[0][1], avg[0][2], avg[1][0], avg[1][1], avg[1][2], 0,
               seconds_per_picture(seconds, p_Vid->number, p_Vid->Bframe_ctr));
  std::fclose(f);
}

}  // namespace

const char *chroma_format_text(int yuv_format) {
  static const char *const kText[4] = {"4:0:0", "4:2:0", "4:2:2", "4:4:4"};
  return kText[yuv_format & 3];
}

// The total needs 64 bits: a 1920x1080 plane of 8-bit samples that all differ by 255 sums to
// 134835840000.
int64 sum_squared_error(imgpel **a, imgpel **b, int height, int width) {
  int64 sum = 0;
  for (int y = 0; y < height; ++y) {
    const imgpel *ra = a[y], *rb = b[y];
    for (int x = 0; x < width; ++x) {
      const int d = ra[x] - rb[x];
      sum += d * d;
    }
  }
  return sum;
}

// Rows in buf are packed without padding, so row y starts at y * width. Only one byte per sample
// is accepted, which is why width also serves as the byte count.
void read_reference_plane(imgpel **plane, const byte *buf, int width, int height, int bytes_per_sample) {
  if (bytes_per_sample > 1)
    error_exit(
        "Source picture has higher bit depth than imgpel data type. \nPlease recompile with larger data type for "
        "imgpel.",
        500);
  for (int y = 0; y < height; ++y) std::memcpy(plane[y], buf + static_cast<int64>(y) * width, static_cast<size_t>(width));
}

// Peak squared times the sample count over the squared error equals peak squared over the mean
// error. With peak 255, 100 samples and an error sum of 100, the result is about 48.13 dB.
// Identical planes return 0 rather than infinity, so a 0 in the reports can mean an exact match.
float psnr_of(int64 diff, int max_value, int samples) {
  if (diff == 0) return 0.0f;
  // The product is formed in float because 255 * 255 times a large picture's sample count does not
  // fit an int.
  const float peak = static_cast<float>(max_value) * static_cast<float>(max_value) * static_cast<float>(samples);
  return 10.0f * std::log10(peak / static_cast<float>(diff));
}

// Reads the reference picture for frame_no plane by plane, compares it with planes and updates the
// current and average PSNR. The descriptor belongs to the caller, but a failed read closes it and
// stores -1 through p_ref, and the status line then leaves out the PSNR columns.
void find_snr_planes(VideoState *p_Vid, int layer, int voidx, imgpel **const planes[3], int is_400, int rgb,
                     int *p_ref) {
  const InputConfig *p_Inp = p_Vid->p_Inp;
  SnrStats *s = &p_Vid->snr[layer * MAX_NUM_VIEWS + voidx];
  // Rounds bits up to whole bytes: 8 gives 1, 10 gives 2.
  const int bytes = (p_Vid->pic_unit_bitsize_on_disk + 7) >> 3;
  const FrameFormat &fmt = p_Inp->source;
  const int w[3] = {fmt.width[0], fmt.width[1], fmt.width[2]};
  const int h[3] = {fmt.height[0], fmt.height[1], fmt.height[2]};
  // One luma and two chroma planes: 176x144 with 88x72 chroma at one byte is 25344 + 2 * 6336 =
  // 38016. The casts make the products 64-bit before they can overflow.
  const int64 frame_bytes = (static_cast<int64>(w[0]) * h[0] + 2 * static_cast<int64>(w[1]) * h[1]) * bytes;
  // A source size that is not set ends the measurement before anything is allocated, and the
  // statistics keep their values.
  if (w[0] <= 0 || h[0] <= 0) return;

  // One buffer of luma size serves all planes in turn, so a chroma plane must not be larger than
  // luma.
  byte *buf = static_cast<byte *>(std::malloc(static_cast<size_t>(w[0]) * h[0] * bytes));
  if (buf == nullptr) alloc_failure_exit("find_snr: buf");
  // The offset is absolute, so where the previous picture left the file position does not matter.
  if (::lseek(*p_ref, frame_bytes * p_Vid->frame_no, SEEK_SET) == -1) {
    std::fprintf(stderr,
                 "Warning: Could not seek to frame number %d in reference file. Shown PSNR might be wrong.\n",
                 p_Vid->frame_no);
    std::free(buf);
    return;
  }
  // GBR pictures: the reference file holds R, G, B, the decoder's planes G, B, R.
  if (rgb) ::lseek(*p_ref, frame_bytes / 3, SEEK_CUR);

  imgpel **ref_planes[3] = {p_Vid->imgY_ref, p_Vid->imgUV_ref ? p_Vid->imgUV_ref[0] : nullptr,
                            p_Vid->imgUV_ref ? p_Vid->imgUV_ref[1] : nullptr};
  const int max_value[3] = {p_Vid->max_pel_value_comp[0], p_Vid->max_pel_value_comp[1],
                            p_Vid->max_pel_value_comp[2]};
  const int nplanes = is_400 ? 1 : 3;
  for (int k = 0; k < nplanes; ++k) {
    // With three equal planes and a frame of 300 bytes, reading starts at 100 for G, goes on at
    // 200 for B and ends at 300. Going back a whole frame reaches R at 0.
    if (rgb && k == 2) ::lseek(*p_ref, -frame_bytes, SEEK_CUR);
    const int64 want = static_cast<int64>(w[k]) * h[k] * bytes;
    // A short read counts as failure too, since a partly filled plane would give a meaningless
    // PSNR.
    if (ref_planes[k] == nullptr || ::read(*p_ref, buf, static_cast<size_t>(want)) != want) {
      std::printf("Warning: could not read from reconstructed file\n");
      std::memset(buf, 0, static_cast<size_t>(w[0]) * h[0] * bytes);
      ::close(*p_ref);
      *p_ref = -1;
      // Leaves the loop rather than the function, so that the buffer is still freed below.
      break;
    }
    read_reference_plane(ref_planes[k], buf, w[k], h[k], bytes);
    const int64 diff = sum_squared_error(ref_planes[k], planes[k], h[k], w[k]);
    const float psnr = psnr_of(diff, max_value[k], w[k] * h[k]);
    s->snr[k] = psnr;
    // Running mean in which frame_ctr counts the pictures before this one, so it must be advanced
    // only afterwards. An average of 36 over 3 pictures and a new 40 give (108 + 40) / 4 = 37.
    s->snra[k] = s->frame_ctr != 0 ? (s->snra[k] * s->frame_ctr + psnr) / (s->frame_ctr + 1) : psnr;
  }
  // After R the position is a third into the frame; this moves it to the frame's end. A closed
  // descriptor is left alone.
  if (rgb && *p_ref != -1) ::lseek(*p_ref, frame_bytes * 2 / 3, SEEK_CUR);
  std::free(buf);
}

// Builds the type text that the status line prints after its opening bracket. A top field stores
// only its three-character code and the bottom field adds the rest, so the top field has to come
// first; a P pair reads " P | P )".
void set_slice_type_code(VideoState *p_Vid, int structure, int type, int idr_flag, int is_reference) {
  static const char *const kFrameCode[5] = {" P ", " B ", " I ", "SP ", "SI "};
  static const char *const kFieldCode[5] = {"| P )", "| B )", "| I )", "|SP )", "|SI )"};
  // The type indexes both tables directly, so they rely on the values from P_SLICE to SI_SLICE
  // running from 0 to 4 in this order. Anything outside that range is shown as I.
  const int t = (type >= P_SLICE && type <= SI_SLICE) ? type : I_SLICE;
  const char *code = kFrameCode[t];
  const char *field_code = kFieldCode[t];
  if (t == I_SLICE && idr_flag) {
    code = "IDR";
    field_code = "|IDR)";
  } else if (t == B_SLICE && !is_reference) {
    // A lower-case b marks a B picture that is not used for reference.
    code = " b ";
    field_code = "| b )";
  }
  char *out = p_Vid->cslice_type;
  if (structure == BOTTOM_FIELD) {
    // Appended to the top field's code, kept to 8 characters.
    size_t used = std::strlen(out);
    // Text left over from a longer code is overwritten from the fourth character on, so it cannot
    // push the bottom field's code out of place.
    if (used > 3) used = 3;
    std::snprintf(out + used, sizeof(p_Vid->cslice_type) - used, "%s", field_code);
  } else {
    std::snprintf(out, sizeof(p_Vid->cslice_type), "%s", code);
    if (structure == FRAME) {
      size_t used = std::strlen(out);
      // Closes the bracket and pads with blanks to line up with field pairs; snprintf cuts the
      // padding at the size of cslice_type.
      std::snprintf(out + used, sizeof(p_Vid->cslice_type) - used, "%s", ")       ");
    }
  }
}

// Prints one line for a frame or a completed field pair and adds its time to the total. The slice
// code and the PSNR values have to be set before the call.
void print_picture_status(VideoState *p_Vid, int layer, int voidx, int structure, int poc, int pic_num, int qp,
                          int yuv_format, const TIME_T *start) {
  if (structure == TOP_FIELD) return;  // its code waits for the bottom field
  TIME_T end;
  get_time_ticks(&end);
  const int64 ticks = time_diff_ticks(start, &end);
  // The total is kept in ticks and converted once at the end, so fractions of a millisecond are
  // not lost at each picture.
  p_Vid->tot_time += ticks;
  const int ms = static_cast<int>(ticks_to_ms(ticks));
  const SnrStats &s = p_Vid->snr[layer * MAX_NUM_VIEWS + voidx];
  if (p_Vid->p_Inp->silent) {
    // The carriage return lets the next picture overwrite this line.
    std::printf("Completed Decoding frame %05d.\r", s.frame_ctr);
  } else if (p_Vid->p_ref[layer][voidx] != -1) {
    std::printf("%05d(%s%5d %5d %5d %8.4f %8.4f %8.4f  %s %7d\n", p_Vid->frame_no, p_Vid->cslice_type, poc, pic_num,
                qp, s.snr[0], s.snr[1], s.snr[2], chroma_format_text(yuv_format), ms);
  } else {
    // Blanks take the place of the three PSNR values so that the format and time columns stay
    // aligned.
    std::printf("%05d(%s%5d %5d %5d                             %s %7d\n", p_Vid->frame_no, p_Vid->cslice_type, poc,
                pic_num, qp, chroma_format_text(yuv_format), ms);
  }
  // The silent line has no newline, so without the flush it could sit in the buffer unseen.
  std::fflush(stdout);
}

// Prints the averages and the speed, then writes both files, in silent mode as well. It belongs
// after the last picture, when the averages and tot_time are complete.
void print_final_report(VideoState *p_Vid) {
  const InputConfig *p_Inp = p_Vid->p_Inp;
  const int views = reported_views(p_Vid);
  const int64 ms = ticks_to_ms(p_Vid->tot_time);
  // Derived from whole milliseconds, so the printed seconds and milliseconds agree: 1234 ms is
  // 1.234 sec.
  const double seconds = static_cast<double>(ms) * 0.001;
  const SnrStats *snr = p_Vid->snr;

  if (!p_Inp->silent) {
    std::printf("-------------------- Average SNR all frames ------------------------------\n");
    int pictures = 0;
    if (views == 1) {
      std::printf("SNR Y(dB)           : %5.4f\n", snr[0].snra[0]);
      std::printf("SNR U(dB)           : %5.4f\n", snr[0].snra[1]);
      std::printf("SNR V(dB)           : %5.4f\n", snr[0].snra[2]);
      pictures = snr[0].frame_ctr;
    } else {
      for (int layer = 0; layer < NUM_LAYERS; ++layer)
        for (int v = 0; v < views; ++v) {
          const SnrStats &s = snr[layer * MAX_NUM_VIEWS + v];
          const int id = view_id_of(p_Vid, v);
          std::printf(" View%d->SNR Y(dB)           : %5.4f\n", id, s.snra[0]);
          std::printf(" View%d->SNR U(dB)           : %5.4f\n", id, s.snra[1]);
          std::printf(" View%d->SNR V(dB)           : %5.4f\n", id, s.snra[2]);
          // Each view of each layer counts as a picture of its own in the total and in the frame
          // rate.
          pictures += s.frame_ctr;
        }
    }
    // No time measured (nothing decoded) reports 0 fps rather than dividing by zero.
    const double fps = ms > 0 ? pictures * 1000.0 / static_cast<double>(ms) : 0.0;
    std::printf(" Total decoding time : %.3f sec (%.3f fps)[%d frm/%lld ms]\n", seconds, fps, pictures,
                static_cast<long long>(ms));
  } else {
    int pictures = 0;
    for (int v = 0; v < views; ++v) pictures += snr[v].frame_ctr;
    // 50 pictures in 2000 ms give 25 fps; a time of 0 ms gives 0.
    const double fps = ms > 0 ? pictures * 1000.0 / static_cast<double>(ms) : 0.0;
    // The leading newline steps off the progress line, which ended in a carriage return.
    std::printf("\n----------------------- Decoding Completed -------------------------------\n");
    std::printf(" Total decoding time : %.3f sec (%.3f fps)[%d frm/%lld  ms]\n", seconds, fps, pictures,
                static_cast<long long>(ms));
  }
  std::printf("%s", kDashes);
  std::printf(" Exit 3DV-Osprey  decoder, ver %s (%s)", VERSION, EXT_VERSION);
  std::printf("\n");
  std::printf(" Output status file                     : %s \n", LOGFILE);

  write_log_dec(p_Vid, views);
  write_data_dec(p_Vid, views, seconds);
}

}  // namespace quill::play
