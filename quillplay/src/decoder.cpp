// The decoder's driver: built-in values, configuration, banner and file
// report, and the loop that decodes one picture per call.
#include <cstdio>
#include <cstring>

#include "decoder_records.h"
#include "decoder_session.h"
#include "picture.h"

namespace quill::play {

namespace {

void print_dashes() { std::printf("--------------------------------------------------------------------------\n"); }

void print_file_report(const InputConfig *p_Inp) {
  print_dashes();
  std::printf(" Input H.264 bitstream                  : %s \n", p_Inp->infile);
  std::printf(" Output decoded YUV                     : %s \n", p_Inp->outfile_texture);
  for (int v = 0; v < MAX_NUM_VIEWS && p_Inp->reffile_texture[v][0] != '\0'; ++v)
    std::printf(" Input reference file                   : %s \n", p_Inp->reffile_texture[v]);
  for (int v = 0; v < MAX_NUM_VIEWS && p_Inp->reffile_depth[v][0] != '\0'; ++v)
    std::printf(" Input reference file                   : %s \n", p_Inp->reffile_depth[v]);
  print_dashes();
}

}  // namespace

void set_default_params(InputConfig *p_Inp, int ac, char *av[]) {
  std::memset(p_Inp, 0, sizeof(*p_Inp));
  std::snprintf(p_Inp->infile, FILE_NAME_SIZE, "%s", "test.264");
  std::snprintf(p_Inp->outfile_texture, FILE_NAME_SIZE, "%s", "test_text_dec.yuv");
  std::snprintf(p_Inp->outfile_depth, FILE_NAME_SIZE, "%s", "test_depth_dec.yuv");
  // The numeric keys take the key table's defaults in init_conf.
  init_conf(p_Inp, ac, av);

  if (p_Inp->text_list_file[0] != '\0') read_reference_file_list(p_Inp->text_list_file, p_Inp, LAYER_TEXTURE);
  if (p_Inp->depth_list_file[0] != '\0') read_reference_file_list(p_Inp->depth_list_file, p_Inp, LAYER_DEPTH);

  std::printf("----------------------------- Kestrel %s %s -----------------------------\n", VERSION, EXT_VERSION);
  if (!p_Inp->bDisplayDecParams) print_file_report(p_Inp);
  if (!p_Inp->silent) {
    std::printf("POC must = frame# or field# for SNRs to be correct\n");
    print_dashes();
    std::printf("  Frame          POC  Pic#   QP    SnrY     SnrU     SnrV   Y:U:V Time(ms)\n");
    print_dashes();
  }
}

int decoder_main(int argc, char **argv) {
  InputConfig inp;
  set_default_params(&inp, argc, argv);

  DecoderHandle *decoder = nullptr;
  int ret = open_decoder(&decoder, &inp);
  if (ret != 0) {
    std::fprintf(stderr, "Open encoder failed: 0x%x!\n", ret);
    return -1;
  }
  install_fatal_exit_hook(&decoder->exit_hook);

  int decoding_failed = 0;
  int pictures = 0;
  OutputFrame *frames = nullptr;
  for (;;) {
    ret = decoder_decode_picture(decoder, &frames);
    if (ret != 0 && ret != 1) {
      // A fatal error has printed its own message.
      if (decoder->fatal_code == 0) std::fprintf(stderr, "Error in decoding process: 0x%x\n", ret);
      decoding_failed = 1;
      break;
    }
    write_output_frames(frames, 0);
    ++pictures;
    if (ret == 1) break;
    if (inp.iDecFrmNum != 0 && pictures >= inp.iDecFrmNum) break;
  }

  // Every picture decoded before an error is written out before the end.
  finish_decoder(decoder, &frames);
  write_output_frames(frames, 1);
  install_fatal_exit_hook(nullptr);
  const int fatal_code = decoder->fatal_code;
  // A stream that holds slices or parameter sets but decodes to nothing (its
  // slices name unusable parameter sets, or it holds no complete slice) is
  // not a clean run; an empty one is.
  const VideoState *p_Vid = decoder->p_Vid;
  const bool nothing_decoded =
      fatal_code == 0 && !decoding_failed && p_Vid->g_nFrame == 0 && p_Vid->coded_units_read > 0;
  if (nothing_decoded && p_Vid->slices_without_sets > 0)
    std::fprintf(stderr, "No picture decoded: all %d slices name parameter sets that were not received or cannot be used\n",
                 p_Vid->slices_without_sets);
  else if (nothing_decoded)
    std::fprintf(stderr, "No picture decoded: the stream's %d slice and parameter set units hold no picture that "
                 "can be decoded\n",
                 p_Vid->coded_units_read);
  close_decoder(decoder);
  // A decoding error must not look like a clean run to the caller; a fatal
  // error ends with its own code.
  if (fatal_code != 0) return fatal_code;
  return decoding_failed || nothing_decoded ? 500 : 0;
}

}  // namespace quill::play
