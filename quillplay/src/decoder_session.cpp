// The decoder handle and the decoder state it owns: allocation, the start-up
// state, the calls of the driver (open, decode a picture, finish, close) and
// the release of everything the state holds.
#include "decoder_session.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bit_reader.h"
#include "deblock_filter.h"
#include "dpb_buffer.h"
#include "error_exit.h"
#include "fmo_map.h"
#include "layer_buffers.h"
#include "memalloc.h"
#include "nalu.h"
#include "parset_read.h"
#include "picture.h"
#include "recon_mb.h"
#include "sei_read.h"
#include "slice_header.h"

namespace quill::play {


// Creates a decoder handle, runs it and takes it apart. Both open calls go through
// open_decoder_input, which allocates the handle and its state, copies the configuration in,
// attaches the input and then sets the start-up values. Each decode call compacts the output list,
// decodes one picture and hands back p_out_frame; failures come back as a status with bit 0x8000
// set. finish_decoder writes out what is still held and resets the picture counters.
// release_decoder comes last, because it ends by freeing the state and the handle themselves.
int alloc_decoder(DecoderHandle **p_dec) {
  DecoderHandle *d = static_cast<DecoderHandle *>(std::calloc(1, sizeof(DecoderHandle)));
  if (d == nullptr) {
    std::fprintf(stderr, "alloc_decoder: decoder handle\n");
    return -1;
  }
  *p_dec = d;
  alloc_video_params(&d->p_Vid);
  d->p_Inp = calloc_or_exit<InputConfig>(1, "alloc_params: p_Inp");
  // The handle and the state share this one block; release_decoder frees it once, through the
  // handle.
  d->p_Vid->p_Inp = d->p_Inp;
  // The hook gets the handle as its argument, so it is set only after p_Vid and p_Inp are both in
  // place.
  d->exit_hook = FatalExitHook{flush_held_pictures_for_exit, d};
  return 0;
}

// The level is chosen once and passed to all three lookups, so the deblocking, residual and inter
// kernels are picked for the same level.
void install_sample_kernels(VideoState *p_Vid) {
  const SimdLevel level = chosen_simd_level();
  p_Vid->deblock_kernels = deblock_kernels_for(level);
  p_Vid->residual_kernels = residual_kernels_for(level);
  p_Vid->inter_kernels = inter_kernels_for(level);
}

// The state arrives zeroed from calloc, so only fields whose start value is not zero, and the
// blocks they point to, are set here. The caller's pointer is filled in before the further
// allocations run.
void alloc_video_params(VideoState **p_Vid_out) {
  VideoState *p_Vid = calloc_or_exit<VideoState>(1, "alloc_video_params: p_Vid");
  *p_Vid_out = p_Vid;
  p_Vid->snr = calloc_or_exit<SnrStats>(NUM_LAYERS * MAX_NUM_VIEWS, "alloc_video_params: p_Vid->snr");
  p_Vid->old_slice = calloc_or_exit<OldSlice>(1, "alloc_video_params: p_Vid->old_slice");
  init_old_slice(p_Vid->old_slice);
  install_picture_sink(p_Vid);
  install_picture_finish(p_Vid);
  install_sample_kernels(p_Vid);
  // free_video_state uses this count as its loop bound over ppSliceList, so it must match the
  // length allocated on the next line. The entries start null and are skipped until a slice is
  // stored.
  p_Vid->iNumOfSlicesAllocated = MAX_SLICE_LIST;
  p_Vid->ppSliceList = calloc_or_exit<Slice *>(MAX_SLICE_LIST, "alloc_video_params: p_Vid->ppSliceList");
  p_Vid->pNextSlice = nullptr;
  p_Vid->out_frame_list[0] = calloc_or_exit<OutputFrame>(1, "alloc_video_params: p_Vid->out_buffer");
  p_Vid->out_frame_list[1] = calloc_or_exit<OutputFrame>(1, "alloc_video_params: p_Vid->out_buffer");
  p_Vid->p_out_frame = p_Vid->out_frame_list[0];
  for (int v = 0; v < MAX_NUM_VIEWS; ++v) {
    p_Vid->view_depth_table_flag[v] = 1;
    p_Vid->view_depth_table[v] = calloc_or_exit<byte>(256, "alloc_video_params: depth table");
  }
  p_Vid->rtp_file_handle = -1;
  p_Vid->camera_frame = p_Vid->camera_last_half_poc = -1;
  alloc_dpb_records(p_Vid);
  // 0 is a valid file descriptor, so the zeroed memory cannot stand for "not open";
  // release_decoder closes every entry that differs from -1.
  for (int l = 0; l < NUM_LAYERS; ++l)
    for (int v = 0; v < MAX_NUM_VIEWS; ++v) p_Vid->p_out[l][v] = p_Vid->p_ref[l][v] = -1;
}

// Reads ref_offset through p_Inp, so the caller's configuration must already have been copied into
// the handle.
void init_video_state(VideoState *p_Vid) {
  p_Vid->imgY_ref = nullptr;
  p_Vid->imgUV_ref = nullptr;
  p_Vid->recovery_point = 0;
  p_Vid->recovery_point_found = 0;
  // The largest signed 32-bit value, so no picture order count of that width lies above it until a
  // real one is stored.
  p_Vid->recovery_poc = 0x7fffffff;
  p_Vid->frame_no_base = p_Vid->p_Inp->ref_offset;
  p_Vid->frame_no_max = 0;
  p_Vid->number = 0;
  p_Vid->type = I_SLICE;
  p_Vid->g_nFrame = 0;
  p_Vid->Bframe_ctr = 0;
  p_Vid->tot_time = 0;
  p_Vid->dec_picture = nullptr;
  p_Vid->newframe = 0;
  p_Vid->pre_frame_num = 0;
  std::memset(p_Vid->pre_frame_num_of, 0, sizeof(p_Vid->pre_frame_num_of));
  p_Vid->iLumaPadX = 32;
  p_Vid->iLumaPadY = 12;
  p_Vid->iChromaPadX = 16;
  p_Vid->iChromaPadY = 8;
  p_Vid->deblock_mask = 3;
}

// Frees what the state owns and then the state itself; null is accepted. It closes no descriptors
// and does not call close_file, so release_decoder has to do both beforehand.
void free_video_state(VideoState *p_Vid) {
  if (p_Vid == nullptr) return;
  std::free(p_Vid->bitsfile);
  free_annex_b_reader(p_Vid);
  std::free(p_Vid->snr);
  std::free(p_Vid->old_slice);
  free_tone_mapping(p_Vid);
  free_dpb_records(p_Vid);
  if (p_Vid->disparity_table != nullptr) free_mem4Dint(p_Vid->disparity_table);
  free_unpaired_field_store(p_Vid);
  free_concealment_state(p_Vid);
  for (int l = 0; l < NUM_LAYERS; ++l)
    for (StorablePicture *&vsp : p_Vid->vsp_picture[l]) {
      release_storable_picture(vsp);
      vsp = nullptr;
    }
  drop_open_picture(p_Vid);
  for (int v = 0; v < MAX_NUM_VIEWS; ++v) {
    std::free(p_Vid->view_depth_table[v]);
    for (int l = 0; l < NUM_LAYERS; ++l) free_header_record(p_Vid->header_record[v][l]);
  }
  // pNextSlice is held outside ppSliceList and needs its own release.
  if (p_Vid->pNextSlice) free_slice(p_Vid->pNextSlice);
  for (int i = 0; i < p_Vid->iNumOfSlicesAllocated; ++i)
    if (p_Vid->ppSliceList[i]) free_slice(p_Vid->ppSliceList[i]);
  std::free(p_Vid->ppSliceList);
  if (p_Vid->wbp_weight != nullptr) free_mem4Dint(p_Vid->wbp_weight);
  FreeNALU(p_Vid->nalu);
  free_output_frame_list(p_Vid->out_frame_list[0]);
  free_output_frame_list(p_Vid->out_frame_list[1]);
  // The pool is a member of p_Vid, so it is emptied before p_Vid is freed, and after the pictures
  // above have been released.
  drain_picture_pool(&p_Vid->picture_pool);
  free_picture_table(&p_Vid->picture_pool.names);
  std::free(p_Vid);
}

// ---- Operations of the driver ----------------------------------------------

namespace {

// A null data pointer selects the file named in p_Inp, any other pointer the bytes in memory. The
// configuration is copied by value, so the caller's struct need not outlive the call.
int open_decoder_input(DecoderHandle **handle, const InputConfig *p_Inp, const byte *data, size_t size) {
  int ret = alloc_decoder(handle);
  // The -1 of alloc_decoder already has every bit set, so it is still -1 after the OR.
  if (ret != 0) return ret | 0x8000;
  VideoState *p_Vid = (*handle)->p_Vid;
  *(*handle)->p_Inp = *p_Inp;
  p_Vid->conceal_mode = p_Inp->conceal_mode;
  p_Vid->ref_poc_gap = p_Inp->ref_poc_gap;
  p_Vid->poc_gap = p_Inp->poc_gap;
  p_Vid->num_of_views = 1;

  for (int v = 0; v < MAX_NUM_VIEWS; ++v) {
    // An empty name leaves the entry at -1, and a failed open yields -1 too, so release_decoder
    // skips both cases.
    if (p_Inp->reffile_texture[v][0] != '\0') p_Vid->p_ref[LAYER_TEXTURE][v] = ::open(p_Inp->reffile_texture[v], O_RDONLY);
    if (p_Inp->reffile_depth[v][0] != '\0') p_Vid->p_ref[LAYER_DEPTH][v] = ::open(p_Inp->reffile_depth[v], O_RDONLY);
  }

  if (data != nullptr) {
    // No NAL unit of a stream in memory is longer than the stream: its unit
    // buffers need not have room for the longest unit of a file.
    const int longest = size < static_cast<size_t>(MAX_CODED_FRAME_SIZE) ? static_cast<int>(size) : MAX_CODED_FRAME_SIZE;
    // The size is compared as size_t before the cast, so a huge stream is capped rather than
    // truncated. The floor of 64 gives an empty or 10-byte stream a 64-byte unit buffer.
    p_Vid->nalu = AllocNALU(longest > 64 ? longest : 64);
    // Bytes in memory are read as Annex B whatever FileFormat says.
    initBitsFile(p_Vid, PAR_OF_ANNEXB);
    open_annex_b_bytes(p_Vid, data, size);
  } else {
    p_Vid->nalu = AllocNALU(MAX_CODED_FRAME_SIZE);
    initBitsFile(p_Vid, p_Inp->FileFormat);
    p_Vid->bitsfile->open_file(p_Vid, p_Inp->infile);
  }

  init_video_state(p_Vid);
  init_unpaired_field_store(p_Vid);
  p_Vid->active_sps = nullptr;
  p_Vid->active_subset_sps = nullptr;
  init_subset_sps_slots(p_Vid);
  init_3dv_extension_slots(p_Vid);
  return 0;
}

}  // namespace

int open_decoder(DecoderHandle **handle, const InputConfig *p_Inp) {
  return open_decoder_input(handle, p_Inp, nullptr, 0);
}

// Null data is replaced by a pointer to one static byte with size 0. Passed on as null, it would
// make open_decoder_input open the input file instead of an empty stream.
int open_decoder_on_bytes(DecoderHandle **handle, const InputConfig *p_Inp, const byte *data, size_t size) {
  static const byte kNone = 0;
  return open_decoder_input(handle, p_Inp, data != nullptr ? data : &kNone, data != nullptr ? size : 0);
}

// Returns 0 for a decoded picture, 1 at the end of the stream, and otherwise a status with bit
// 0x8000 set. The output list is handed back in the error case as well.
int decoder_decode_picture(DecoderHandle *handle, OutputFrame **out_list) {
  VideoState *p_Vid = handle->p_Vid;
  compact_output_frame_list(p_Vid);
  int ret;
  try {
    // Errors inside the picture come back here as a status: the picture
    // being decoded is dropped, the pictures already decoded stay held for
    // finish_decoder to write out.
    FatalErrorScope unwind(true);
    // The scope object lives inside the try block, so it is already destroyed when the handler
    // below runs.
    ret = decode_one_picture(p_Vid);
  } catch (const FatalError &e) {
    handle->fatal_code = e.code;
    drop_open_picture(p_Vid);
    *out_list = p_Vid->p_out_frame;
    // The mask keeps the result positive: code 5 gives 0x8005, and code -1 gives 0xffff.
    return (e.code & 0x7fff) | 0x8000;
  }
  *out_list = p_Vid->p_out_frame;
  if (ret == DEC_SUCCEED) return 0;
  if (ret == DEC_EOS) return 1;
  return ret | 0x8000;
}

int finish_decoder(DecoderHandle *handle, OutputFrame **out_list) {
  VideoState *p_Vid = handle->p_Vid;
  compact_output_frame_list(p_Vid);
  // A picture still open (the stream ended inside it) is finished first.
  if (p_Vid->dec_picture != nullptr) exit_picture(p_Vid, &p_Vid->dec_picture);
  if (p_Vid->flush_dpb != nullptr)
    for (int layer = LAYER_TEXTURE; layer <= LAYER_DEPTH; ++layer)
      if (p_Vid->p_Dpb_layer[layer] != nullptr) p_Vid->flush_dpb(p_Vid->p_Dpb_layer[layer], -1);
  flush_pending_field_output(p_Vid);
  if (handle->p_Inp->FileFormat == PAR_OF_ANNEXB && p_Vid->annex_b != nullptr) reset_annex_b_reader(p_Vid->annex_b);
  // These are the values init_video_state sets, so the counters stand as they did after opening.
  p_Vid->newframe = 0;
  p_Vid->pre_frame_num = 0;
  std::memset(p_Vid->pre_frame_num_of, 0, sizeof(p_Vid->pre_frame_num_of));
  *out_list = p_Vid->p_out_frame;
  return 0;
}

int close_decoder(DecoderHandle *handle) {
  if (handle == nullptr) return 0;
  // The report reads the state, so it has to come before the release.
  print_final_report(handle->p_Vid);
  release_decoder(handle);
  return 0;
}

// Does not call finish_decoder; a caller who wants the held pictures written out calls that first.
void release_decoder(DecoderHandle *handle) {
  if (handle == nullptr) return;
  VideoState *p_Vid = handle->p_Vid;
  free_global_buffers(p_Vid);
  free_global_buffers_depth(p_Vid);
  // Must run while bitsfile exists, since free_video_state frees it.
  if (p_Vid->bitsfile != nullptr) p_Vid->bitsfile->close_file(p_Vid);
  for (int l = 0; l < NUM_LAYERS; ++l)
    for (int v = 0; v < MAX_NUM_VIEWS; ++v)
      if (p_Vid->p_out[l][v] != -1) {
        ::close(p_Vid->p_out[l][v]);
        p_Vid->p_out[l][v] = -1;
      }
  for (int l = 0; l < NUM_LAYERS; ++l)
    for (int v = 0; v < MAX_NUM_VIEWS; ++v)
      if (p_Vid->p_ref[l][v] != -1) {
        ::close(p_Vid->p_ref[l][v]);
        p_Vid->p_ref[l][v] = -1;
      }
  if (p_Vid->camera_file != nullptr) {
    std::fclose(p_Vid->camera_file);
    p_Vid->camera_file = nullptr;
  }
  free_pps_slots(p_Vid);
  free_slice_groups(p_Vid);
  // The loop variable is a reference to the slot, so setting it to null clears the table entry and
  // not a copy.
  for (SeqParamSet *&sps : p_Vid->SeqParSet) {
    free_sps(sps);
    sps = nullptr;
  }
  free_3dv_extension_acquisition(p_Vid);
  for (DepParamSet *&dps : p_Vid->DepParSet) {
    free_dps(dps);
    dps = nullptr;
  }
  p_Vid->active_sps = nullptr;
  p_Vid->active_pps = nullptr;
  p_Vid->active_subset_sps = nullptr;
  p_Vid->active_dps = nullptr;
  // From here on p_Vid->p_Inp points to freed memory, so nothing that free_video_state calls may
  // read the configuration.
  std::free(handle->p_Inp);
  free_video_state(p_Vid);
  std::free(handle);
}

}  // namespace quill::play
