// SEI messages: the per-layer state, the per-picture assembly and framing, the
// SEI NAL unit, the tone-mapping file and the payload writers.
#include "sei.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bitstream.h"
#include "check.h"
#include "error_exit.h"
#include "global.h"
#include "input_config.h"
#include "memalloc.h"
#include "nal_output.h"
#include "nalu.h"
#include "parset.h"

namespace quill::pack {

// ---- payload buffers ----

Bitstream *alloc_sei_bitstream(SyntaxTrace *trace, const char *what_record, const char *what_buffer) {
  // calloc leaves byte_pos, byte_buf and the payload bytes at zero, so only the non-zero fields
  // are set below. A bits_to_go of 8 stands for an empty current byte, the condition
  // align_sei_payload() tests. The caller owns the result and gives it back through
  // free_sei_bitstream(). The code after each failure exit relies on that call not returning.
  auto *bs = static_cast<Bitstream *>(std::calloc(1, sizeof(Bitstream)));
  if (!bs) alloc_failure_exit(what_record);
  bs->streamBuffer = static_cast<byte *>(std::calloc(SEI_BUFFER_SIZE, 1));
  if (!bs->streamBuffer) alloc_failure_exit(what_buffer);
  bs->buffer_size = SEI_BUFFER_SIZE;
  bs->bits_to_go = 8;
  bs->trace = trace;
  return bs;
}

// Null is accepted because some writers exist only under certain settings: the tone-mapping one
// needs ToneMappingSEIPresentFlag, the sub-sequence characteristics one a non-zero
// NumFramesInELayerSubSeq. FreeSEIMessages() passes both here without asking.
void free_sei_bitstream(Bitstream *bs) {
  if (!bs) return;
  std::free(bs->streamBuffer);
  std::free(bs);
}

// Rewinds the writer and keeps its allocation, size and trace. The payload writers append at the
// current position, so a buffer that is used again without this call would carry the old payload
// in front of the new one.
void reset_sei_bitstream(Bitstream *bs) {
  if (!bs) return;
  std::memset(bs->streamBuffer, 0, SEI_BUFFER_SIZE);
  bs->byte_pos = 0;
  bs->bits_to_go = 8;
  bs->byte_buf = 0;
}

// Completes the current byte with a 1 bit and then 0 bits, and adds nothing when the payload
// already ends on a byte boundary. After 10 bits, for example, bits_to_go is 6, so one 1 bit and
// five 0 bits follow and the result is 2. The returned byte count is what the writers store as
// payloadSize.
int align_sei_payload(Bitstream *bs) {
  if (bs->bits_to_go != 8) {
    write_bit_traced("SEI: alignment_bit", 1, bs);
    while (bs->bits_to_go != 8) write_bit_traced("SEI: alignment_bit", 0, bs);
  }
  return bs->byte_pos;
}

// ---- framing ----

namespace {

// payloadSize is both the number of bytes held and the place where the next append goes. available
// stays 0 until CloseSEIMessage(), and WriteSEINalUnit() sends nothing before that.
void reset_message_buffer(SeiMessageBuffer *m) {
  std::memset(m->data, 0, SEI_BUFFER_SIZE);
  m->available = 0;
  m->payloadSize = 0;
}

// 0xFF bytes while the value is 255 or more, then the rest (sei_message()).
int put_ff_coded(byte *dst, int value) {
  // The last byte is always below 255 and ends the number, so an exact multiple of 255 needs a
  // closing zero byte: 255 becomes FF 00, and 600 becomes FF FF 5A (600 - 510 = 90). The number of
  // bytes is value / 255 + 1, which AppendSEIPayload() counts on for its size test. The value must
  // not be negative.
  int n = 0;
  while (value >= 255) {
    dst[n++] = 0xFF;
    value -= 255;
  }
  dst[n++] = static_cast<byte>(value);
  return n;
}

}  // namespace

// Adds one message (type, size, payload bytes) behind those already in sei_message[id]. It may run
// several times for one unit, but only before CloseSEIMessage(), or the trailing byte would end up
// between two messages. The payload must be whole bytes, which align_sei_payload() sees to in the
// writers.
void AppendSEIPayload(SeiState *p_SEI, int id, const byte *payload, int payload_size, int payload_type) {
  QUILL_CHECK(payload_type >= 0 && payload_type < SEI_MAX_ELEMENTS);
  SeiMessageBuffer *m = &p_SEI->sei_message[id];
  // Type and size bytes, the payload and the trailing byte must fit the SEI
  // RBSP, which the NAL unit packer takes only below MAXRBSPSIZE bytes.
  const int header = payload_type / 255 + 1 + payload_size / 255 + 1;
  // The test comes before the first byte is stored. With an empty buffer, type 5 and a payload of
  // 300 bytes, the header takes 1 + 2 = 3 bytes and the total is 3 + 300 + 1 = 304. The final 1
  // reserves room for the byte CloseSEIMessage() adds without a test of its own.
  if (m->payloadSize + header + payload_size + 1 >= MAXRBSPSIZE) {
    error_exitf(-1, "AppendSEIPayload: SEI message of %d bytes exceeds %d bytes",
                  m->payloadSize + header + payload_size + 1, MAXRBSPSIZE - 1);
  }
  int pos = m->payloadSize;
  pos += put_ff_coded(m->data + pos, payload_type);
  pos += put_ff_coded(m->data + pos, payload_size);
  std::memcpy(m->data + pos, payload, payload_size);
  m->payloadSize = pos + payload_size;
}

// Ends the message list and releases the buffer for sending. As each payload is whole bytes, the
// trailing bits start on a byte boundary and are one fixed byte, a 1 bit and seven 0 bits. Call it
// once, after the last append.
void CloseSEIMessage(SeiState *p_SEI, int id) {
  SeiMessageBuffer *m = &p_SEI->sei_message[id];
  m->data[m->payloadSize++] = 0x80;  // rbsp_trailing_bits
  m->available = 1;
}

// ---- set-up ----

namespace {

// Frees the former writer first, so the record can be set up again without a leak. On the very
// first call data must therefore be null, which means the state has to start out zeroed.
void init_spare_picture(SeiState *s) {
  SeiSparePicture *sp = &s->seiSparePicturePayload;
  free_sei_bitstream(sp->data);
  sp->data = alloc_sei_bitstream(s->trace, "InitSparePicture: seiSparePicturePayload.data",
                                 "InitSparePicture: seiSparePicturePayload.data->streamBuffer");
  sp->target_frame_num = 0;
  sp->num_spare_pics = 0;
  sp->payloadSize = 0;
}

// Layer 0 and layer 1 each get their own writer and counters. The sub-sequence id simply equals
// the layer number.
void init_subseq_info(SeiState *s) {
  for (int l = 0; l < 2; ++l) {
    SeiSubseqInfoLayer *L = &s->seiSubseqInfo.layer[l];
    L->data = alloc_sei_bitstream(s->trace, "InitSubseqInfo: seiSubseqInfo.data",
                                  "InitSubseqInfo: seiSubseqInfo.data->streamBuffer");
    L->sub_seq_layer_num = l;
    L->sub_seq_id = l;
  }
}

// Takes sub_seq_id from the layer record, so init_subseq_info() has to run first. pending is left
// alone: setting up the record does not yet send a message.
void init_subseq_char(SeiState *s, int currLayer) {
  SeiSubseqChar *c = &s->seiSubseqChar;
  c->data = alloc_sei_bitstream(s->trace, "InitSubseqChar: seiSubseqChar.data", "InitSubseqChar: seiSubseqChar.data->streamBuffer");
  c->sub_seq_layer_num = currLayer;
  c->sub_seq_id = s->seiSubseqInfo.layer[currLayer].sub_seq_id;
  c->duration_flag = 0;
  c->average_rate_flag = 0;
  c->num_referenced_subseqs = 0;
}

// Clears only what belongs to the message just sent. The layer number, the id and the rate fields
// stay for the next one.
void reset_subseq_char(SeiSubseqChar *c) {
  reset_sei_bitstream(c->data);
  c->pending = 0;
  c->payloadSize = 0;
}

// pending starts at 1, but write_picture_sei_messages() sets it again through
// SetSceneInformation() before each assembly. A second_scene_id of -1 stands for no second scene,
// which fits the transition types below 4, where that field is not written.
void init_scene_information(SeiState *s) {
  SeiSceneInformation *si = &s->seiSceneInformation;
  si->data = alloc_sei_bitstream(s->trace, "InitSceneInformation: seiSceneInformation.data",
                                 "InitSceneInformation: seiSceneInformation.data->streamBuffer");
  si->pending = 1;
  si->scene_id = 0;
  si->scene_transition_type = 0;
  si->second_scene_id = -1;
}

// pan_scan_rect_id is not cleared, so the id outlives the message while the four offsets go back
// to zero.
void reset_pan_scan(SeiPanScanRectInfo *ps) {
  reset_sei_bitstream(ps->data);
  ps->pending = 0;
  ps->payloadSize = 0;
  ps->pan_scan_rect_left_offset = ps->pan_scan_rect_right_offset = 0;
  ps->pan_scan_rect_top_offset = ps->pan_scan_rect_bottom_offset = 0;
}

// There are two buffers here: byte_data holds the raw bytes to send and data the coded payload
// made from them. Both must exist before this call, because byte_data is cleared without a null
// test.
void reset_user_data_unregistered(SeiUserDataUnregistered *ud) {
  reset_sei_bitstream(ud->data);
  std::memset(ud->byte_data, 0, SEI_BUFFER_SIZE);
  ud->total_byte = 0;
  ud->pending = 0;
  ud->payloadSize = 0;
}

void reset_user_data_registered(SeiUserDataRegistered *ud) {
  reset_sei_bitstream(ud->data);
  std::memset(ud->byte_data, 0, SEI_BUFFER_SIZE);
  ud->total_byte = 0;
  ud->itu_t_t35_country_code = 0;
  ud->itu_t_t35_country_code_extension_byte = 0;
  ud->pending = 0;
  ud->payloadSize = 0;
}

// Also used at set-up, after data has been allocated. It drops the request together with its
// values, so a recovery point goes out once for each time pending is set.
void reset_random_access(SeiRandomAccess *ra) {
  reset_sei_bitstream(ra->data);
  ra->recovery_frame_cnt = 0;
  ra->exact_match_flag = 0;
  ra->broken_link_flag = 0;
  ra->changing_slice_group_idc = 0;
  ra->pending = 0;
  ra->payloadSize = 0;
}

// The values read from the configuration file stay in the record; only the coded bytes and the
// request are dropped. Since AssembleSEIMessages() calls this after sending, the message does not
// repeat unless pending is set again.
void reset_tone_mapping(SeiToneMapping *tm) {
  reset_sei_bitstream(tm->data);
  tm->pending = 0;
  tm->payloadSize = 0;
}

// Without the option no writer is allocated, and pending must be 0 because
// write_tone_mapping_payload() uses the writer without a test.
void init_tone_mapping(SeiState *s, InputConfig *p_Inp) {
  SeiToneMapping *tm = &s->seiToneMapping;
  if (!p_Inp->ToneMappingSEIPresentFlag) {
    tm->pending = 0;
    return;
  }
  tm->data = alloc_sei_bitstream(s->trace, "InitToneMapping: seiToneMapping.data",
                                 "InitToneMapping: seiToneMapping.data->streamBuffer");
  reset_tone_mapping(tm);
  // The parser returns 0 when the file was read and 1 when it cannot be opened. A missing file
  // thus only switches the message off, whereas bad contents end in one of the error exits.
  tm->pending = ParseToneMappingConfigFile(s, p_Inp, tm) == 0 ? 1 : 0;
}

// The record owns the command list, and its nodes must come from the malloc family. next is saved
// before the node is freed, and the head ends up null, so a second call finds nothing to do.
void free_marking_commands(SeiDRPMRepetition *rep) {
  while (rep->dec_ref_pic_marking) {
    SeiMarkingCommand *next = rep->dec_ref_pic_marking->next;
    std::free(rep->dec_ref_pic_marking);
    rep->dec_ref_pic_marking = next;
  }
}

// This frees the command list as well, so the head must be null or a valid list even at set-up.
// After a message is sent, a caller must not keep pointers to its commands.
void reset_drpm_repetition(SeiDRPMRepetition *rep) {
  reset_sei_bitstream(rep->data);
  free_marking_commands(rep);
  rep->original_idr_flag = 0;
  rep->original_frame_num = 0;
  rep->original_field_pic_flag = 0;
  rep->original_bottom_field_flag = 0;
  rep->pending = 0;
  rep->payloadSize = 0;
}

// An active parameter set may not exist yet, in which case the id is 0. The id is taken once here,
// whereas write_buffering_period_payload() looks up the field lengths in the set that is active at
// writing time.
void init_buffering_period(SeiState *s, VideoState *p_Vid) {
  SeiBufferingPeriod *bp = &s->seiBufferingPeriod;
  bp->data = alloc_sei_bitstream(s->trace, "InitBufferingPeriod: seiBufferingPeriod.data",
                                 "InitBufferingPeriod: seiBufferingPeriod.data->streamBuffer");
  const SeqParamSet *sps = p_Vid->active_sps;
  bp->seq_parameter_set_id = sps ? sps->seq_parameter_set_id : 0;
  std::memset(bp->nal_initial_cpb_removal_delay, 0, sizeof(bp->nal_initial_cpb_removal_delay));
  std::memset(bp->nal_initial_cpb_removal_delay_offset, 0, sizeof(bp->nal_initial_cpb_removal_delay_offset));
  std::memset(bp->vcl_initial_cpb_removal_delay, 0, sizeof(bp->vcl_initial_cpb_removal_delay));
  std::memset(bp->vcl_initial_cpb_removal_delay_offset, 0, sizeof(bp->vcl_initial_cpb_removal_delay_offset));
}

}  // namespace

// p_SEI must point to a zeroed state: init_spare_picture() and reset_drpm_repetition() free what
// they find there, and fields such as post_filter_hint are not set here but are tested in
// FreeSEIMessages(). A failed allocation goes to alloc_failure_exit(), so there is no error result
// to check.
void InitSEIMessages(VideoState *p_Vid, InputConfig *p_Inp) {
  SeiState *s = p_Vid->p_SEI;
  // The trace has to be set before the first writer is allocated, because each writer copies the
  // pointer when it is made.
  s->trace = run_trace(p_Vid);
  // The per-picture assembly and the NAL unit writer both work on entry 1.
  for (int i = 0; i < 2; ++i) {
    s->sei_message[i].data = static_cast<byte *>(std::calloc(SEI_BUFFER_SIZE, 1));
    if (!s->sei_message[i].data) alloc_failure_exit("InitSEIMessages: sei_message[i].data");
    reset_message_buffer(&s->sei_message[i]);
  }
  init_spare_picture(s);
  init_subseq_info(s);
  // Layer statistics make sense only with an enhancement layer. The layer record is pending from
  // the start and goes out with picture number 0, with rates of zero; the characteristics record
  // is only prepared.
  if (p_Inp->NumFramesInELayerSubSeq != 0) {
    SeiSubseqLayerInfo *li = &s->seiSubseqLayerInfo;
    li->pending = 1;
    li->numLayers = 2;
    li->average_bit_rate[0] = li->average_bit_rate[1] = 0;
    li->average_frame_rate[0] = li->average_frame_rate[1] = 0;
    init_subseq_char(s, 0);
  }
  init_scene_information(s);

  s->seiPanScanRectInfo.data = alloc_sei_bitstream(s->trace, "InitPanScanRectInfo: seiPanScanRectInfo.data",
                                                   "InitPanScanRectInfo: seiPanScanRectInfo.data->streamBuffer");
  // Each of these resets follows the allocation of its buffers, since the reset also clears the
  // buffers it finds in the record.
  reset_pan_scan(&s->seiPanScanRectInfo);

  SeiUserDataUnregistered *uu = &s->seiUser_data_unregistered;
  uu->data = alloc_sei_bitstream(s->trace, "InitUser_data_unregistered: seiUser_data_unregistered.data",
                                 "InitUser_data_unregistered: seiUser_data_unregistered.data->streamBuffer");
  uu->byte_data = static_cast<byte *>(std::calloc(SEI_BUFFER_SIZE, 1));
  if (!uu->byte_data) alloc_failure_exit("InitUser_data_unregistered: seiUser_data_unregistered.byte");
  reset_user_data_unregistered(uu);

  SeiUserDataRegistered *ur = &s->seiUser_data_registered_itu_t_t35;
  ur->data = alloc_sei_bitstream(s->trace, "InitUser_data_registered_itu_t_t35: seiUser_data_registered_itu_t_t35.data",
                                 "InitUser_data_registered_itu_t_t35: seiUser_data_registered_itu_t_t35.data->streamBuffer");
  ur->byte_data = static_cast<byte *>(std::calloc(SEI_BUFFER_SIZE, 1));
  if (!ur->byte_data) alloc_failure_exit("InitUser_data_registered_itu_t_t35: seiUser_data_registered_itu_t_t35.byte");
  reset_user_data_registered(ur);

  s->seiRandomAccess.data = alloc_sei_bitstream(s->trace, "InitRandomAccess: seiRandomAccess.data",
                                                "InitRandomAccess: seiRandomAccess.data->streamBuffer");
  reset_random_access(&s->seiRandomAccess);

  init_tone_mapping(s, p_Inp);

  SeiPostFilterHints *ph = &s->seiPostFilterHints;
  ph->data = alloc_sei_bitstream(s->trace, "InitPostFilterHints: seiPostFilterHints.data",
                                 "InitPostFilterHints: seiPostFilterHints.data->streamBuffer");
  ph->post_filter_hint_size_y = ph->post_filter_hint_size_x = 0;
  ph->post_filter_hint_type = 0;
  ph->additional_extension_flag = 0;

  // Reads p_Vid->active_sps, so the id is that of the set active at this moment.
  init_buffering_period(s, p_Vid);

  s->seiPicTiming.data = alloc_sei_bitstream(s->trace, "InitPicTiming: seiPicTiming.data",
                                             "InitPicTiming: seiPicTiming.data->streamBuffer");

  s->seiDRPMRepetition.data = alloc_sei_bitstream(s->trace, "InitDRPMRepetition: seiDRPMRepetition.data",
                                                  "InitDRPMRepetition: seiDRPMRepetition.data->streamBuffer");
  reset_drpm_repetition(&s->seiDRPMRepetition);

  s->seiFramePackingArrangement.data =
      alloc_sei_bitstream(s->trace, "InitFramePackingArrangement: seiFramePackingArrangement.data",
                          "InitFramePackingArrangement: seiFramePackingArrangement.data->streamBuffer");

  InitDepthAcquisitionInfo(s, p_Vid);
  InitDepthRepresentationInfo(p_Inp, p_Vid, s);
}

// Counterpart of InitSEIMessages(). It does nothing without a state, and it frees only what the
// state holds: the state itself remains allocated and p_Vid keeps its pointer to it.
void FreeSEIMessages(VideoState *p_Vid, InputConfig *) {
  SeiState *s = p_Vid->p_SEI;
  if (!s) return;
  free_sei_bitstream(s->seiSparePicturePayload.data);
  for (auto &L : s->seiSubseqInfo.layer) free_sei_bitstream(L.data);
  free_sei_bitstream(s->seiSubseqChar.data);
  free_sei_bitstream(s->seiSceneInformation.data);
  free_sei_bitstream(s->seiPanScanRectInfo.data);
  free_sei_bitstream(s->seiUser_data_unregistered.data);
  std::free(s->seiUser_data_unregistered.byte_data);
  free_sei_bitstream(s->seiUser_data_registered_itu_t_t35.data);
  std::free(s->seiUser_data_registered_itu_t_t35.byte_data);
  free_sei_bitstream(s->seiRandomAccess.data);
  free_sei_bitstream(s->seiToneMapping.data);
  s->seiToneMapping.pending = 0;
  SeiPostFilterHints *ph = &s->seiPostFilterHints;
  // The hints are three planes of rows, each row a separate allocation. The row count is read from
  // post_filter_hint_size_y, so that field must not change between allocating the rows and freeing
  // them.
  if (ph->post_filter_hint) {
    for (int c = 0; c < 3; ++c) {
      for (int y = 0; y < ph->post_filter_hint_size_y; ++y) std::free(ph->post_filter_hint[c][y]);
      std::free(ph->post_filter_hint[c]);
    }
    std::free(ph->post_filter_hint);
  }
  free_sei_bitstream(ph->data);
  free_sei_bitstream(s->seiBufferingPeriod.data);
  free_sei_bitstream(s->seiPicTiming.data);
  free_marking_commands(&s->seiDRPMRepetition);
  free_sei_bitstream(s->seiDRPMRepetition.data);
  free_sei_bitstream(s->seiFramePackingArrangement.data);
  free_depth_sei_records(s);
  for (auto &m : s->sei_message) std::free(m.data);
  // Zeroing drops the pointers just freed. A later InitSEIMessages() on the same state then finds
  // the null pointers it depends on.
  std::memset(s, 0, sizeof(*s));
}

// ---- per picture ----

void AdvanceSubseqInfo(VideoState *p_Vid, InputConfig *p_Inp, int currLayer) {
  // Any layer other than 0 uses record 1, the same mapping AssembleSEIMessages() applies, so the
  // values advanced here are the ones written for the picture.
  SeiSubseqInfoLayer *L = &p_Vid->p_SEI->seiSubseqInfo.layer[currLayer ? 1 : 0];
  // Type 1 is a B picture, and those do not advance the counter. It runs from 0 to 255 and then
  // starts again at 0.
  if (p_Vid->type != 1) L->sub_seq_frame_num = (L->sub_seq_frame_num + 1) % 256;
  if (currLayer == 0) {
    L->last_pic_flag = (p_Vid->frame_no >= p_Inp->FramesToBeEncoded - 1) ? 1 : 0;
  } else {
    // One base picture and its enhancement pictures make a period. With NumFramesInELayerSubSeq at
    // 2 the period is 3, so frames 2, 5 and 8 are at position 2 and close their sub-sequence,
    // provided no B frames are used. The test on period avoids a division by zero, and position 0
    // then never matches period - 1.
    const int period = p_Inp->NumFramesInELayerSubSeq + 1;
    const int pos = period > 0 ? p_Vid->frame_no % period : 0;
    L->last_pic_flag = (pos == period - 1 && p_Inp->NumberBFrames == 0) ? 1 : 0;
  }
}

void SetSceneInformation(SeiState *p_SEI, int pending, int scene_id, int scene_transition_type,
                         int second_scene_id) {
  // Both ids are written as 8-bit fields, hence the limit of 255. Only upper bounds are tested
  // here.
  QUILL_CHECK(scene_id < 256 && scene_transition_type <= 6);
  SeiSceneInformation *si = &p_SEI->seiSceneInformation;
  si->pending = pending;
  si->scene_id = scene_id;
  si->scene_transition_type = scene_transition_type;
  // Types 4 to 6 involve two scenes. The limit matches the "> 3" test in
  // write_scene_information_payload(), so the second id is checked whenever it is going to be
  // written. For lower types the old second_scene_id stays in the record.
  if (scene_transition_type >= 4) {
    QUILL_CHECK(second_scene_id < 256);
    si->second_scene_id = second_scene_id;
  }
}

void RefreshToneMapping(SeiState *) {}

namespace {

// data must already be aligned, with payload_size taken from its writer. The bytes are copied into
// message buffer 1, so the caller can reset or free data straight afterwards.
void append_kind(SeiState *s, Bitstream *data, int payload_size, int type, bool *appended) {
  AppendSEIPayload(s, 1, data->streamBuffer, payload_size, type);
  *appended = true;
}

}  // namespace

// Collects the messages that are due for this picture into buffer 1, which holds nothing of the
// previous picture any more. For each kind the order is fixed: code the payload, append it, and
// only then reset the record. Some kinds are sent once and lose their pending flag here; others
// keep it and go out again with the next picture. The blocks also fix the order of the messages
// within the unit.
void AssembleSEIMessages(VideoState *p_Vid, int currLayer) {
  SeiState *s = p_Vid->p_SEI;
  reset_message_buffer(&s->sei_message[1]);
  bool appended = false;
  const bool is_b = p_Vid->type == 1;

  // A spare picture message is held back on B pictures; its flag stays set, so it is still due at
  // the next picture of another type.
  if (s->seiSparePicturePayload.pending && !is_b) {
    finish_spare_picture_payload(p_Vid, &s->seiSparePicturePayload);
    // The finishing step swaps the writer behind data, so the size is compared with the new writer
    // before its bytes are copied.
    QUILL_CHECK(s->seiSparePicturePayload.payloadSize == s->seiSparePicturePayload.data->byte_pos);
    append_kind(s, s->seiSparePicturePayload.data, s->seiSparePicturePayload.payloadSize, SEI_SPARE_PIC, &appended);
  }
  if (s->seiSubseqInfo.pending) {
    SeiSubseqInfoLayer *L = &s->seiSubseqInfo.layer[currLayer ? 1 : 0];
    write_sub_seq_info_payload(L);
    append_kind(s, L->data, L->payloadSize, SEI_SUB_SEQ_INFO, &appended);
    // pending stays set, as this message goes with every picture while the option is on. The
    // writer is emptied here because write_sub_seq_info_payload() does not do it.
    reset_sei_bitstream(L->data);
    L->payloadSize = 0;
  }
  // Sent with picture number 0 only, and the flag is cleared so that a later picture with that
  // number does not repeat it. The payload lies in an array inside the record rather than in a
  // Bitstream, hence the direct call to AppendSEIPayload().
  if (s->seiSubseqLayerInfo.pending && p_Vid->picture_number == 0) {
    SeiSubseqLayerInfo *li = &s->seiSubseqLayerInfo;
    write_sub_seq_layer_char_payload(li, s->trace);
    AppendSEIPayload(s, 1, li->data, li->payloadSize, SEI_SUB_SEQ_LAYER_CHARACTERISTICS);
    appended = true;
    li->pending = 0;
  }
  if (s->seiSubseqChar.pending) {
    write_sub_seq_char_payload(&s->seiSubseqChar);
    append_kind(s, s->seiSubseqChar.data, s->seiSubseqChar.payloadSize, SEI_SUB_SEQ_CHARACTERISTICS, &appended);
    reset_subseq_char(&s->seiSubseqChar);
  }
  if (s->seiPanScanRectInfo.pending) {
    write_pan_scan_payload(&s->seiPanScanRectInfo);
    append_kind(s, s->seiPanScanRectInfo.data, s->seiPanScanRectInfo.payloadSize, SEI_PAN_SCAN_RECT, &appended);
    reset_pan_scan(&s->seiPanScanRectInfo);
  }
  // User data is sent once: the reset also empties byte_data and total_byte, so the next message
  // has to be filled in from the start.
  if (s->seiUser_data_unregistered.pending) {
    SeiUserDataUnregistered *ud = &s->seiUser_data_unregistered;
    write_user_data_unregistered_payload(ud);
    append_kind(s, ud->data, ud->payloadSize, SEI_USER_DATA_UNREGISTERED, &appended);
    reset_user_data_unregistered(ud);
  }
  if (s->seiUser_data_registered_itu_t_t35.pending) {
    SeiUserDataRegistered *ud = &s->seiUser_data_registered_itu_t_t35;
    write_user_data_registered_payload(ud);
    append_kind(s, ud->data, ud->payloadSize, SEI_USER_DATA_REGISTERED_ITU_T_T35, &appended);
    reset_user_data_registered(ud);
  }
  if (s->seiSceneInformation.pending) {
    SeiSceneInformation *si = &s->seiSceneInformation;
    // The scene record keeps its pending flag after sending, so its writer is emptied before use
    // instead of afterwards. The post-filter, buffering period, picture timing and frame packing
    // records below follow the same pattern.
    reset_sei_bitstream(si->data);
    write_scene_information_payload(si);
    append_kind(s, si->data, si->payloadSize, SEI_SCENE_INFO, &appended);
  }
  if (s->seiToneMapping.pending) {
    write_tone_mapping_payload(&s->seiToneMapping);
    append_kind(s, s->seiToneMapping.data, s->seiToneMapping.payloadSize, SEI_TONE_MAPPING, &appended);
    reset_tone_mapping(&s->seiToneMapping);
  }
  if (s->seiPostFilterHints.pending) {
    SeiPostFilterHints *ph = &s->seiPostFilterHints;
    reset_sei_bitstream(ph->data);
    write_post_filter_hints_payload(ph);
    append_kind(s, ph->data, ph->payloadSize, SEI_POST_FILTER_HINTS, &appended);
  }
  if (s->seiBufferingPeriod.pending) {
    SeiBufferingPeriod *bp = &s->seiBufferingPeriod;
    reset_sei_bitstream(bp->data);
    write_buffering_period_payload(p_Vid, bp);
    append_kind(s, bp->data, bp->payloadSize, SEI_BUFFERING_PERIOD, &appended);
  }
  if (s->seiPicTiming.pending) {
    SeiPicTiming *pt = &s->seiPicTiming;
    reset_sei_bitstream(pt->data);
    write_pic_timing_payload(p_Vid, pt);
    append_kind(s, pt->data, pt->payloadSize, SEI_PIC_TIMING, &appended);
  }
  // The recovery point, the marking repetition and both depth records are sent once, and their
  // resets come after the append because they clear the very bytes being copied.
  if (s->seiRandomAccess.pending) {
    write_recovery_point_payload(&s->seiRandomAccess);
    append_kind(s, s->seiRandomAccess.data, s->seiRandomAccess.payloadSize, SEI_RECOVERY_POINT, &appended);
    reset_random_access(&s->seiRandomAccess);
  }
  if (s->seiDRPMRepetition.pending) {
    write_drpm_repetition_payload(p_Vid, &s->seiDRPMRepetition);
    append_kind(s, s->seiDRPMRepetition.data, s->seiDRPMRepetition.payloadSize, SEI_DEC_REF_PIC_MARKING_REPETITION,
                &appended);
    reset_drpm_repetition(&s->seiDRPMRepetition);
  }
  if (s->seiFramePackingArrangement.pending) {
    SeiFramePackingArrangement *fp = &s->seiFramePackingArrangement;
    reset_sei_bitstream(fp->data);
    write_frame_packing_payload(fp);
    append_kind(s, fp->data, fp->payloadSize, SEI_FRAME_PACKING_ARRANGEMENT, &appended);
  }
  if (s->seiDepthAcquisitionInfo.pending) {
    SeiDepthAcquisitionInfo *dai = &s->seiDepthAcquisitionInfo;
    write_depth_acquisition_payload(dai);
    append_kind(s, dai->data, dai->payloadSize, SEI_DEPTH_ACQUISITION_INFO, &appended);
    reset_depth_acquisition_info(dai);
  }
  if (s->seiDepthRepresentationInfo.pending) {
    SeiDepthRepresentationInfo *dri = &s->seiDepthRepresentationInfo;
    write_depth_representation_payload(p_Vid->p_Inp, dri);
    append_kind(s, dri->data, dri->payloadSize, SEI_DEPTH_REPRESENTATION_INFO, &appended);
    reset_depth_representation_info(dri);
  }
  // With nothing appended the buffer stays unavailable and no SEI unit is written. Closing it
  // regardless would leave a unit with a trailing byte and no message.
  if (appended) CloseSEIMessage(s, 1);
}

// Messages assembled for a picture travel with it, B picture or not: the
// assembly has already cleared the flags of the kinds it sent, so dropping the
// buffer would lose them for good.
int SEIMessagePending(VideoState *p_Vid) {
  const SeiState *s = p_Vid->p_SEI;
  if (s->sei_message[1].available) return 1;
  if (s->seiSubseqInfo.pending) return 1;
  // The same picture condition as in the assembly; otherwise a layer record still waiting would
  // count as due on pictures that cannot carry it.
  if (s->seiSubseqLayerInfo.pending && p_Vid->picture_number == 0) return 1;
  return (s->seiSubseqChar.pending || s->seiSceneInformation.pending || s->seiPanScanRectInfo.pending ||
          s->seiUser_data_unregistered.pending || s->seiUser_data_registered_itu_t_t35.pending ||
          s->seiRandomAccess.pending || s->seiToneMapping.pending || s->seiPostFilterHints.pending ||
          s->seiBufferingPeriod.pending || s->seiPicTiming.pending || s->seiDRPMRepetition.pending ||
          s->seiDepthAcquisitionInfo.pending || s->seiDepthRepresentationInfo.pending)
             ? 1
             : 0;
}

// Returns bits_so_far plus what the NAL unit writer reports, or bits_so_far unchanged when there
// is nothing to send. The message buffer is not emptied, so a second call without a new assembly
// would send the same messages again.
int WriteSEINalUnit(VideoState *p_Vid, int bits_so_far) {
  if (!SEIMessagePending(p_Vid)) return bits_so_far;
  const SeiMessageBuffer *m = &p_Vid->p_SEI->sei_message[1];
  // Only an assembled buffer carries messages; a pending flag without one
  // would make an empty SEI unit, which no reader accepts.
  if (!m->available || m->payloadSize == 0) return bits_so_far;
  NalUnit *n = AllocNALU(MAXRBSPSIZE);
  // H.264 requires nal_ref_idc 0 for SEI units, which is why they go out with the disposable
  // priority. The size passed includes the trailing byte added by CloseSEIMessage().
  pack_rbsp_into_nalu(m->data, n, m->payloadSize, NALU_TYPE_SEI, NALU_PRIORITY_DISPOSABLE, 1);
  bits_so_far += p_Vid->nalu_writer(p_Vid, n);
  ReleaseNALU(n);
  return bits_so_far;
}

// Runs the SEI steps for one picture and returns the bits written, 0 if no unit was needed. The
// steps that advance or compose records must come before AssembleSEIMessages(), which codes the
// records as they are at that moment, and the unit can be written only after the buffer is closed.
// Call it once per picture, as each call advances the sub-sequence counter.
int write_picture_sei_messages(VideoState *p_Vid, InputConfig *p_Inp, int currLayer, int several_views) {
  AdvanceSubseqInfo(p_Vid, p_Inp, currLayer);
  SetSceneInformation(p_Vid->p_SEI, 0, 0, 0, -1);
  if (p_Inp->ToneMappingSEIPresentFlag) RefreshToneMapping(p_Vid->p_SEI);
  if (p_Inp->SparePictureOption) compose_spare_picture_message(p_Vid, p_Inp);
  // The depth messages are composed only when several views are coded.
  if (several_views) {
    if (p_Inp->SEI_DepthAcquisitionInfo) ComposeDepthAcquisitionInfo(p_Vid);
    CheckDepthRepresentationInfo(p_Vid);
  }
  AssembleSEIMessages(p_Vid, currLayer);
  return WriteSEINalUnit(p_Vid, 0);
}

// ---- tone-mapping file ----

namespace {

[[noreturn]] void tone_mapping_parse_error() {
  refuse_keys("ToneMappingFile", "ParseToneMappingConfigFile: error parsing tone mapping config file", 500);
}

// A count from the file that the array it fills cannot hold.
[[noreturn]] void tone_mapping_bound_error(const char *key, const char *count, int limit) {
  refuse_keysf(500, "ToneMappingFile", "ParseToneMappingConfigFile: %s needs %s entries, outside 0 to %d", key, count,
               limit);
}

// The blank in the format skips white space, line ends included, before the sign. A blank is
// needed between key and sign, though: the key is read up to the next white space, so "model_id=2"
// is one unknown token and its line is skipped.
bool read_equals(FILE *f) {
  char c = 0;
  return std::fscanf(f, " %c", &c) == 1 && c == '=';
}

unsigned read_unsigned(FILE *f) {
  unsigned v = 0;
  if (!read_equals(f) || std::fscanf(f, "%u", &v) != 1) tone_mapping_parse_error();
  return v;
}

int read_signed(FILE *f) {
  int v = 0;
  if (!read_equals(f) || std::fscanf(f, "%d", &v) != 1) tone_mapping_parse_error();
  return v;
}

// Values may spread over several lines, since %d skips white space. The caller must have checked
// count against the size of dst. A count of 0 still requires the equals sign.
void read_array(FILE *f, int *dst, long long count) {
  if (!read_equals(f)) tone_mapping_parse_error();  // also the key as last token
  for (long long i = 0; i < count; ++i)
    if (std::fscanf(f, "%d", &dst[i]) != 1) tone_mapping_parse_error();
}

// Width in bits of a start interval or pivot value of the given bit depth.
int value_width(int bit_depth) { return ((bit_depth + 7) / 8) * 8; }

}  // namespace

// Returns 0 once the file has been read and 1 if it cannot be opened; invalid contents do not
// return. Counts are taken from the record when an array key is met, so the file must give
// sei_bit_depth before start_of_coded_interval and num_pivots before both pivot arrays. Keys that
// are absent leave their fields as they were.
int ParseToneMappingConfigFile(SeiState *, InputConfig *p_Inp, SeiToneMapping *tm) {
  std::printf("Parsing Tone mapping cfg file %s ..........\n\n", p_Inp->ToneMappingFile);
  FILE *f = std::fopen(p_Inp->ToneMappingFile, "r");
  if (!f) {
    std::fprintf(stderr, "Tone mapping config file %s is not found, disable tone mapping SEI\n",
                 p_Inp->ToneMappingFile);
    return 1;
  }
  char token[1024];
  while (std::fscanf(f, "%1023s", token) == 1) {
    if (!std::strcmp(token, "tone_map_id")) {
      tm->tone_map_id = read_unsigned(f);
    } else if (!std::strcmp(token, "tone_map_cancel_flag")) {
      tm->tone_map_cancel_flag = read_unsigned(f) ? 1 : 0;
    } else if (!std::strcmp(token, "tone_map_repetition_period")) {
      tm->tone_map_repetition_period = read_unsigned(f);
    } else if (!std::strcmp(token, "coded_data_bit_depth")) {
      // Kept to 8 bits, the width of this field in the payload.
      tm->coded_data_bit_depth = static_cast<uint8_t>(read_unsigned(f) & 0xFF);
    } else if (!std::strcmp(token, "sei_bit_depth")) {
      tm->sei_bit_depth = static_cast<uint8_t>(read_unsigned(f) & 0xFF);
    } else if (!std::strcmp(token, "model_id")) {
      tm->model_id = read_unsigned(f);
    } else if (!std::strcmp(token, "min_value")) {
      tm->min_value = read_signed(f);
    } else if (!std::strcmp(token, "max_value")) {
      tm->max_value = read_signed(f);
    } else if (!std::strcmp(token, "sigmoid_midpoint")) {
      tm->sigmoid_midpoint = read_signed(f);
    } else if (!std::strcmp(token, "sigmoid_width")) {
      tm->sigmoid_width = read_signed(f);
    } else if (!std::strcmp(token, "start_of_coded_interval")) {
      // Checked before reading because the array gets 2^sei_bit_depth values: a depth of 8 reads
      // 256 and a depth of 12 reads 4096. The file is closed first, as the error call does not
      // come back.
      if (tm->sei_bit_depth > 12) {
        std::fclose(f);
        char count[16];
        std::snprintf(count, sizeof(count), "2^%d", tm->sei_bit_depth);
        tone_mapping_bound_error("start_of_coded_interval", count, MAX_TONE_MAP_ENTRIES);
      }
      read_array(f, tm->start_of_coded_interval, 1LL << tm->sei_bit_depth);
    } else if (!std::strcmp(token, "num_pivots")) {
      tm->num_pivots = read_signed(f);
      // Tested as soon as it is read, since the pivot keys that follow use it as their count.
      if (tm->num_pivots < 0 || tm->num_pivots > MAX_TONE_MAP_ENTRIES) {
        std::fclose(f);
        char count[16];
        std::snprintf(count, sizeof(count), "%d", tm->num_pivots);
        tone_mapping_bound_error("num_pivots", count, MAX_TONE_MAP_ENTRIES);
      }
    } else if (!std::strcmp(token, "coded_pivot_value")) {
      read_array(f, tm->coded_pivot_value, tm->num_pivots);
    } else if (!std::strcmp(token, "sei_pivot_value")) {
      read_array(f, tm->sei_pivot_value, tm->num_pivots);
    } else {
      char rest[1024];
      // Anything unknown, comments included, is dropped with the rest of its line. If such a token
      // is the very last thing in the file, with no line end after it, fgets() has nothing to read
      // and the file is refused.
      if (!std::fgets(rest, sizeof(rest), f)) tone_mapping_parse_error();
    }
  }
  std::fclose(f);
  // What the writer reads must exist: model 2 writes 2^sei_bit_depth intervals,
  // and every value is written in at most 32 bits.
  if (tm->model_id == 2 && tm->sei_bit_depth > 12) {
    char count[16];
    std::snprintf(count, sizeof(count), "2^%d", tm->sei_bit_depth);
    tone_mapping_bound_error("start_of_coded_interval", count, MAX_TONE_MAP_ENTRIES);
  }
  // Models 0 and 1 write fixed 32-bit fields, so only models 2 and 3 depend on these widths. A
  // depth of 32 still gives 32 bits, while 33 is rounded up to 40 and refused.
  if ((tm->model_id == 2 || tm->model_id == 3) &&
      (value_width(tm->coded_data_bit_depth) > 32 || value_width(tm->sei_bit_depth) > 32)) {
    error_exitf(500, "ParseToneMappingConfigFile: bit depths %d and %d exceed the 32-bit value fields",
                  tm->coded_data_bit_depth, tm->sei_bit_depth);
  }
  return 0;
}

// ---- payload writers ----

void write_tone_mapping_payload(SeiToneMapping *tm) {
  // Appends to an empty writer, which reset_tone_mapping() provides. As an example, model 0 with
  // id 0 and period 0 takes 1 + 1 + 1 + 8 + 8 + 1 + 64 = 84 bits, which alignment brings to 88, so
  // payloadSize is 11.
  Bitstream *bs = tm->data;
  write_ue_traced("SEI: tone_map_id", static_cast<int>(tm->tone_map_id), bs);
  write_bit_traced("SEI: tone_map_cancel_flag", tm->tone_map_cancel_flag, bs);
  // A cancel message consists of the id and the flag alone; a reader expects no further fields.
  if (!tm->tone_map_cancel_flag) {
    write_ue_traced("SEI: tone_map_repetition_period", static_cast<int>(tm->tone_map_repetition_period), bs);
    write_bits_traced(8, "SEI: coded_data_bit_depth", tm->coded_data_bit_depth, bs);
    write_bits_traced(8, "SEI: sei_bit_depth", tm->sei_bit_depth, bs);
    write_ue_traced("SEI: model_id", static_cast<int>(tm->model_id), bs);
    const int coded_width = value_width(tm->coded_data_bit_depth);
    const int sei_width = value_width(tm->sei_bit_depth);
    switch (tm->model_id) {
      case 0:
        write_bits_traced(32, "SEI: min_value", tm->min_value, bs);
        write_bits_traced(32, "SEI: max_value", tm->max_value, bs);
        break;
      case 1:
        write_bits_traced(32, "SEI: sigmoid_midpoint", tm->sigmoid_midpoint, bs);
        write_bits_traced(32, "SEI: sigmoid_width", tm->sigmoid_width, bs);
        break;
      case 2: {
        // The same limit as in the parser, so the loop cannot run past 4096 entries even if the
        // record was filled in some other way. No count is written: a reader works it out from
        // sei_bit_depth.
        const int count = 1 << (tm->sei_bit_depth > 12 ? 12 : tm->sei_bit_depth);
        for (int i = 0; i < count; ++i)
          write_bits_traced(coded_width, "SEI: start_of_coded_interval", tm->start_of_coded_interval[i], bs);
        break;
      }
      case 3: {
        // The limited value is used for both the field and the loop, so the number announced and
        // the number of pairs written agree. Coded and SEI values alternate, each with its own
        // width.
        const int pivots = tm->num_pivots < 0 ? 0 : (tm->num_pivots > MAX_TONE_MAP_ENTRIES ? MAX_TONE_MAP_ENTRIES : tm->num_pivots);
        write_bits_traced(16, "SEI: num_pivots", pivots, bs);
        for (int i = 0; i < pivots; ++i) {
          write_bits_traced(coded_width, "SEI: coded_pivot_value", tm->coded_pivot_value[i], bs);
          write_bits_traced(sei_width, "SEI: sei_pivot_value", tm->sei_pivot_value[i], bs);
        }
        break;
      }
      default:
        break;
    }
  }
  tm->payloadSize = align_sei_payload(bs);
}

void write_user_data_unregistered_payload(SeiUserDataUnregistered *ud) {
  // H.264 starts this payload with a 16-byte UUID. The writer adds none, so byte_data must begin
  // with it and total_byte must count it.
  for (int i = 0; i < ud->total_byte; ++i) write_bits_traced(8, "SEI: user_data_payload_byte", ud->byte_data[i], ud->data);
  ud->payloadSize = align_sei_payload(ud->data);
}

void write_user_data_registered_payload(SeiUserDataRegistered *ud) {
  write_bits_traced(8, "SEI: itu_t_t35_country_code", ud->itu_t_t35_country_code, ud->data);
  // Code 255 (0xFF) announces an extension byte, which a reader expects only in that case.
  // total_byte counts neither of the two code bytes.
  if (ud->itu_t_t35_country_code == 255)
    write_bits_traced(8, "SEI: itu_t_t35_country_code_extension_byte", ud->itu_t_t35_country_code_extension_byte,
                      ud->data);
  for (int i = 0; i < ud->total_byte; ++i) write_bits_traced(8, "SEI: itu_t_t35_payload_byte", ud->byte_data[i], ud->data);
  ud->payloadSize = align_sei_payload(ud->data);
}

// The shortest form fits one byte: with count, flags and group value all zero the bits are 1 0 0
// 00, and alignment adds 100, giving 0x84.
void write_recovery_point_payload(SeiRandomAccess *ra) {
  Bitstream *bs = ra->data;
  write_ue_traced("SEI: recovery_frame_cnt", ra->recovery_frame_cnt, bs);
  write_bit_traced("SEI: exact_match_flag", ra->exact_match_flag, bs);
  write_bit_traced("SEI: broken_link_flag", ra->broken_link_flag, bs);
  write_bits_traced(2, "SEI: changing_slice_group_idc", ra->changing_slice_group_idc, bs);
  ra->payloadSize = align_sei_payload(bs);
}

void write_buffering_period_payload(VideoState *p_Vid, SeiBufferingPeriod *bp) {
  Bitstream *bs = bp->data;
  write_ue_traced("SEI: seq_parameter_set_id", bp->seq_parameter_set_id, bs);
  const SeqParamSet *sps = p_Vid->active_sps;
  // Without an active parameter set or its VUI the payload is just the id, because the delays have
  // no defined length then.
  if (sps && sps->vui_parameters_present_flag) {
    const VuiParameters &vui = sps->vui_seq_parameters;
    if (vui.nal_hrd_parameters_present_flag) {
      const HrdParameters &h = vui.nal_hrd_parameters;
      const int len = static_cast<int>(h.initial_cpb_removal_delay_length_minus1) + 1;
      // The count is stored minus one, so the loop includes the end value: cpb_cnt_minus1 of 0
      // writes one delay and offset pair. With a length field of 23 each value takes 24 bits, 48
      // for the pair. MAX_CPB_CNT bounds the index into the delay arrays.
      for (unsigned i = 0; i <= h.cpb_cnt_minus1 && i < MAX_CPB_CNT; ++i) {
        write_bits_traced(len, "SEI: initial_cpb_removal_delay", bp->nal_initial_cpb_removal_delay[i], bs);
        write_bits_traced(len, "SEI: initial_cpb_removal_delay_offset", bp->nal_initial_cpb_removal_delay_offset[i], bs);
      }
    }
    // The VCL delays follow the NAL ones and have their own length and count. A reader relies on
    // this order, as nothing in the payload marks where one group ends.
    if (vui.vcl_hrd_parameters_present_flag) {
      const HrdParameters &h = vui.vcl_hrd_parameters;
      const int len = static_cast<int>(h.initial_cpb_removal_delay_length_minus1) + 1;
      for (unsigned i = 0; i <= h.cpb_cnt_minus1 && i < MAX_CPB_CNT; ++i) {
        write_bits_traced(len, "SEI: initial_cpb_removal_delay", bp->vcl_initial_cpb_removal_delay[i], bs);
        write_bits_traced(len, "SEI: initial_cpb_removal_delay_offset", bp->vcl_initial_cpb_removal_delay_offset[i], bs);
      }
    }
  }
  bp->payloadSize = align_sei_payload(bs);
}

void write_pic_timing_payload(VideoState *p_Vid, SeiPicTiming *pt) {
  // NumClockTS of H.264 Table D-1 by pic_struct; values above 8 count 1.
  static constexpr int kNumClockTS[9] = {1, 1, 1, 2, 2, 3, 3, 2, 3};
  Bitstream *bs = pt->data;
  const SeqParamSet *sps = p_Vid->active_sps;
  const bool vui = sps && sps->vui_parameters_present_flag;
  const VuiParameters *v = vui ? &sps->vui_seq_parameters : nullptr;
  const bool delays = v && (v->nal_hrd_parameters_present_flag || v->vcl_hrd_parameters_present_flag);
  const bool pic_struct_present = v && v->pic_struct_present_flag;
  const HrdParameters *hrd = nullptr;
  // Field lengths come from the VCL parameters when they are present and from the NAL ones
  // otherwise.
  if (v && v->vcl_hrd_parameters_present_flag) hrd = &v->vcl_hrd_parameters;
  else if (v && v->nal_hrd_parameters_present_flag) hrd = &v->nal_hrd_parameters;
  // If delays is set, one of the two HRD structures was found. This exit is therefore reached only
  // when pic_struct is present without either of them, in which case the length of time_offset is
  // unknown.
  if ((delays || pic_struct_present) && !hrd) error_exit("HRD structures not properly created.", -1);
  if (delays) {
    write_bits_traced(static_cast<int>(hrd->cpb_removal_delay_length_minus1) + 1, "SEI: cpb_removal_delay",
                      pt->cpb_removal_delay, bs);
    write_bits_traced(static_cast<int>(hrd->dpb_output_delay_length_minus1) + 1, "SEI: dpb_output_delay",
                      pt->dpb_output_delay, bs);
  }
  if (pic_struct_present) {
    write_bits_traced(4, "SEI: pic_struct", pt->pic_struct, bs);
    // The range test protects the table lookup. A pic_struct of 3 gives 2 timestamps, 5 gives 3,
    // and 9 falls back to 1.
    const int num_clock_ts = (pt->pic_struct >= 0 && pt->pic_struct <= 8) ? kNumClockTS[pt->pic_struct] : 1;
    const int offset_len = static_cast<int>(hrd->time_offset_length);
    for (int i = 0; i < num_clock_ts; ++i) {
      write_bit_traced("SEI: clock_timestamp_flag", pt->clock_timestamp_flag[i], bs);
      // An unset flag is a single 0 bit with no time fields after it. The flags are kept per
      // timestamp, but the time values are not, so each timestamp that is set repeats the same
      // values.
      if (!pt->clock_timestamp_flag[i]) continue;
      write_bits_traced(2, "SEI: ct_type", pt->ct_type, bs);
      write_bit_traced("SEI: nuit_field_based_flag", pt->nuit_field_based_flag, bs);
      write_bits_traced(5, "SEI: counting_type", pt->counting_type, bs);
      write_bit_traced("SEI: full_timestamp_flag", pt->full_timestamp_flag, bs);
      write_bit_traced("SEI: discontinuity_flag", pt->discontinuity_flag, bs);
      write_bit_traced("SEI: cnt_dropped_flag", pt->cnt_dropped_flag, bs);
      write_bits_traced(8, "SEI: n_frames", pt->n_frames, bs);
      if (pt->full_timestamp_flag) {
        write_bits_traced(6, "SEI: seconds_value", pt->seconds_value, bs);
        write_bits_traced(6, "SEI: minutes_value", pt->minutes_value, bs);
        write_bits_traced(5, "SEI: hours_value", pt->hours_value, bs);
      } else {
        write_bit_traced("SEI: seconds_flag", pt->seconds_flag, bs);
        // In the short form each unit depends on the one before it: minutes can follow only if
        // seconds are present, and hours only if minutes are.
        if (pt->seconds_flag) {
          write_bits_traced(6, "SEI: seconds_value", pt->seconds_value, bs);
          write_bit_traced("SEI: minutes_flag", pt->minutes_flag, bs);
          if (pt->minutes_flag) {
            write_bits_traced(6, "SEI: minutes_value", pt->minutes_value, bs);
            write_bit_traced("SEI: hours_flag", pt->hours_flag, bs);
            if (pt->hours_flag) write_bits_traced(5, "SEI: hours_value", pt->hours_value, bs);
          }
        }
      }
      // A length of 0 means that the field is absent, so it is left out rather than written with
      // no bits.
      if (offset_len > 0) write_bits_traced(offset_len, "SEI: time_offset", pt->time_offset, bs);
    }
  }
  pt->payloadSize = align_sei_payload(bs);
}

void write_pan_scan_payload(SeiPanScanRectInfo *ps) {
  Bitstream *bs = ps->data;
  write_ue_traced("SEI: pan_scan_rect_id", ps->pan_scan_rect_id, bs);
  write_ue_traced("SEI: pan_scan_rect_left_offset", ps->pan_scan_rect_left_offset, bs);
  write_ue_traced("SEI: pan_scan_rect_right_offset", ps->pan_scan_rect_right_offset, bs);
  write_ue_traced("SEI: pan_scan_rect_top_offset", ps->pan_scan_rect_top_offset, bs);
  write_ue_traced("SEI: pan_scan_rect_bottom_offset", ps->pan_scan_rect_bottom_offset, bs);
  ps->payloadSize = align_sei_payload(bs);
}

void write_scene_information_payload(SeiSceneInformation *si) {
  Bitstream *bs = si->data;
  write_bits_traced(8, "SEI: scene_id", si->scene_id, bs);
  write_ue_traced("SEI: scene_transition_type", si->scene_transition_type, bs);
  if (si->scene_transition_type > 3) write_bits_traced(8, "SEI: second_scene_id", si->second_scene_id, bs);
  si->payloadSize = align_sei_payload(bs);
}

void write_sub_seq_info_payload(SeiSubseqInfoLayer *info) {
  Bitstream *bs = info->data;
  write_ue_traced("SEI: sub_seq_layer_num", info->sub_seq_layer_num, bs);
  write_ue_traced("SEI: sub_seq_id", info->sub_seq_id, bs);
  write_bit_traced("SEI: last_picture_flag", info->last_pic_flag, bs);
  write_ue_traced("SEI: sub_seq_frame_num", info->sub_seq_frame_num, bs);
  info->payloadSize = align_sei_payload(bs);
}

void write_sub_seq_char_payload(SeiSubseqChar *sc) {
  Bitstream *bs = sc->data;
  write_ue_traced("SEI: sub_seq_layer_num", sc->sub_seq_layer_num, bs);
  write_ue_traced("SEI: sub_seq_id", sc->sub_seq_id, bs);
  write_bit_traced("SEI: duration_flag", sc->duration_flag, bs);
  if (sc->duration_flag) write_bits_traced(32, "SEI: sub_seq_duration", static_cast<int>(sc->sub_seq_duration), bs);
  write_bit_traced("SEI: average_rate_flag", sc->average_rate_flag, bs);
  if (sc->average_rate_flag) {
    write_bits_traced(16, "SEI: average_bit_rate", sc->average_bit_rate, bs);
    write_bits_traced(16, "SEI: average_frame_rate", sc->average_frame_rate, bs);
  }
  // The limited number is both written and used for the loop, so the list always has the announced
  // length and the arrays are read at indices 0 to 4 at most.
  const int refs = sc->num_referenced_subseqs > 5 ? 5 : sc->num_referenced_subseqs;
  write_ue_traced("SEI: num_referenced_subseqs", refs, bs);
  for (int i = 0; i < refs; ++i) {
    write_ue_traced("SEI: ref_sub_seq_layer_num", sc->ref_sub_seq_layer_num[i], bs);
    write_ue_traced("SEI: ref_sub_seq_id", sc->ref_sub_seq_id[i], bs);
  }
  sc->payloadSize = align_sei_payload(bs);
}

// sub_seq_layer_characteristics (H.264 D.1.12): num_sub_seq_layers_minus1 ue(v),
// then per layer accurate_statistics_flag u(1) (0: the rates are not measured),
// average_bit_rate u(16) and average_frame_rate u(16), then the alignment.
void write_sub_seq_layer_char_payload(SeiSubseqLayerInfo *li, SyntaxTrace *trace) {
  Bitstream bs;
  bs.trace = trace;
  std::memset(li->data, 0, sizeof(li->data));
  bs.streamBuffer = li->data;
  bs.buffer_size = sizeof(li->data);
  // Held to 1 or 2, as the rates are kept for two layers and the field below holds the number
  // minus one. With two layers the payload is 3 + 2 * 33 = 69 bits, which alignment brings to 72,
  // or 9 bytes.
  const int layers = li->numLayers < 1 ? 1 : (li->numLayers > 2 ? 2 : li->numLayers);
  write_ue_traced("SEI: num_sub_seq_layers_minus1", layers - 1, &bs);
  for (int i = 0; i < layers; ++i) {
    write_bit_traced("SEI: accurate_statistics_flag", 0, &bs);
    write_bits_traced(16, "SEI: average_bit_rate", li->average_bit_rate[i], &bs);
    write_bits_traced(16, "SEI: average_frame_rate", li->average_frame_rate[i], &bs);
  }
  li->payloadSize = align_sei_payload(&bs);
}

void write_frame_packing_payload(SeiFramePackingArrangement *fp) {
  Bitstream *bs = fp->data;
  write_ue_traced("SEI: frame_packing_arrangement_id", fp->frame_packing_arrangement_id, bs);
  write_bit_traced("SEI: frame_packing_arrangement_cancel_flag", fp->frame_packing_arrangement_cancel_flag, bs);
  // A cancel message skips the description of the arrangement, but the extension flag after this
  // block is written in both cases.
  if (!fp->frame_packing_arrangement_cancel_flag) {
    write_bits_traced(7, "SEI: frame_packing_arrangement_type", fp->frame_packing_arrangement_type, bs);
    write_bit_traced("SEI: quincunx_sampling_flag", fp->quincunx_sampling_flag, bs);
    write_bits_traced(6, "SEI: content_interpretation_type", fp->content_interpretation_type, bs);
    write_bit_traced("SEI: spatial_flipping_flag", fp->spatial_flipping_flag, bs);
    write_bit_traced("SEI: frame0_flipped_flag", fp->frame0_flipped_flag, bs);
    write_bit_traced("SEI: field_views_flag", fp->field_views_flag, bs);
    write_bit_traced("SEI: current_frame_is_frame0_flag", fp->current_frame_is_frame0_flag, bs);
    write_bit_traced("SEI: frame0_self_contained_flag", fp->frame0_self_contained_flag, bs);
    write_bit_traced("SEI: frame1_self_contained_flag", fp->frame1_self_contained_flag, bs);
    // Grid positions are absent with quincunx sampling and for type 5, temporal interleaving. A
    // reader tests the same two fields, so this condition must not change on its own.
    if (!fp->quincunx_sampling_flag && fp->frame_packing_arrangement_type != 5) {
      write_bits_traced(4, "SEI: frame0_grid_position_x", fp->frame0_grid_position_x, bs);
      write_bits_traced(4, "SEI: frame0_grid_position_y", fp->frame0_grid_position_y, bs);
      write_bits_traced(4, "SEI: frame1_grid_position_x", fp->frame1_grid_position_x, bs);
      write_bits_traced(4, "SEI: frame1_grid_position_y", fp->frame1_grid_position_y, bs);
    }
    write_bits_traced(8, "SEI: frame_packing_arrangement_reserved_byte", fp->frame_packing_arrangement_reserved_byte,
                      bs);
    write_ue_traced("SEI: frame_packing_arrangement_repetition_period",
                    fp->frame_packing_arrangement_repetition_period, bs);
  }
  write_bit_traced("SEI: frame_packing_arrangement_extension_flag", fp->frame_packing_arrangement_extension_flag, bs);
  fp->payloadSize = align_sei_payload(bs);
}

void write_post_filter_hints_payload(SeiPostFilterHints *ph) {
  Bitstream *bs = ph->data;
  write_ue_traced("SEI: post_filter_hint_size_y", ph->post_filter_hint_size_y, bs);
  write_ue_traced("SEI: post_filter_hint_size_x", ph->post_filter_hint_size_x, bs);
  write_bits_traced(2, "SEI: post_filter_hint_type", ph->post_filter_hint_type, bs);
  // Coefficients go out plane by plane and row by row. A reader expects 3 * size_y * size_x of
  // them, so the pointer may be null only while one of the sizes is 0, as it is after
  // InitSEIMessages().
  if (ph->post_filter_hint)
    for (int c = 0; c < 3; ++c)
      for (int y = 0; y < ph->post_filter_hint_size_y; ++y)
        for (int x = 0; x < ph->post_filter_hint_size_x; ++x)
          write_se_traced("SEI: post_filter_hint", ph->post_filter_hint[c][y][x], bs);
  write_bit_traced("SEI: additional_extension_flag", ph->additional_extension_flag, bs);
  ph->payloadSize = align_sei_payload(bs);
}

// dec_ref_pic_marking() of the repeated picture (H.264 7.3.3.3): an IDR picture
// repeats no_output_of_prior_pics_flag and long_term_reference_flag (both 0 as
// the record keeps no other values), any other the adaptive command list.
void write_drpm_repetition_payload(VideoState *p_Vid, SeiDRPMRepetition *rep) {
  Bitstream *bs = rep->data;
  write_bit_traced("SEI: original_idr_flag", rep->original_idr_flag, bs);
  write_ue_traced("SEI: original_frame_num", rep->original_frame_num, bs);
  // The field flags exist only for sequences that may contain field pictures. The bottom field
  // flag in turn needs the field flag.
  if (p_Vid->active_sps && !p_Vid->active_sps->frame_mbs_only_flag) {
    write_bit_traced("SEI: original_field_pic_flag", rep->original_field_pic_flag, bs);
    if (rep->original_field_pic_flag)
      write_bit_traced("SEI: original_bottom_field_flag", rep->original_bottom_field_flag, bs);
  }
  if (rep->original_idr_flag) {
    write_bit_traced("SH: no_output_of_prior_pics_flag", 0, bs);
    write_bit_traced("SH: long_term_reference_flag", 0, bs);
  } else {
    // An empty list is coded as a 0 flag with no commands after it.
    write_bit_traced("SH: adaptive_ref_pic_buffering_flag", rep->dec_ref_pic_marking ? 1 : 0, bs);
    for (const SeiMarkingCommand *c = rep->dec_ref_pic_marking; c; c = c->next) {
      const int op = c->memory_management_control_operation;
      write_ue_traced("SH: memory_management_control_operation", op, bs);
      // Each operation has its own operands: 1 takes a picture difference, 2 a long-term number, 3
      // a difference and an index, 4 a maximum and 6 an index. Operation 5 has none, and 0 ends
      // the list.
      if (op == 1 || op == 3) write_ue_traced("SH: difference_of_pic_nums_minus1", c->difference_of_pic_nums_minus1, bs);
      if (op == 2) write_ue_traced("SH: long_term_pic_num", c->long_term_pic_num, bs);
      if (op == 3 || op == 6) write_ue_traced("SH: long_term_frame_idx", c->long_term_frame_idx, bs);
      if (op == 4) write_ue_traced("SH: max_long_term_frame_idx_plus1", c->max_long_term_frame_idx_plus1, bs);
      if (op == 0) break;
    }
    // A reader stops only at operation 0, so it is added when the list does not end with one. For
    // a frame-only sequence, a non-IDR picture with frame_num 0 and the single command 1 with
    // difference 0 gives the bits 0 1 1 010 1 1, which is 0x6B and needs no alignment.
    if (rep->dec_ref_pic_marking) {
      const SeiMarkingCommand *last = rep->dec_ref_pic_marking;
      while (last->next) last = last->next;
      if (last->memory_management_control_operation != 0)
        write_ue_traced("SH: memory_management_control_operation", 0, bs);
    }
  }
  rep->payloadSize = align_sei_payload(bs);
}

// The spare map bits already in the record (per spare frame its
// delta_spare_frame_num, spare_area_idc and flags) follow the message's head
// in a new writer, which then replaces the record's data. The head is that of
// H.264's spare_pic(): the target's frame_num and spare_field_flag (frames
// only) before the count.
void finish_spare_picture_payload(VideoState *, SeiSparePicture *sp) {
  // On entry data must hold the bare map bits, without alignment, because any alignment bits would
  // end up in the middle of the message. num_spare_pics must be at least 1, since it is written
  // minus one.
  Bitstream *map = sp->data;
  Bitstream *out = alloc_sei_bitstream(map->trace, "InitSparePicture: seiSparePicturePayload.data",
                                       "InitSparePicture: seiSparePicturePayload.data->streamBuffer");
  write_ue_traced("SEI: target_frame_num", sp->target_frame_num, out);
  write_bit_traced("SEI: spare_field_flag", 0, out);
  write_ue_traced("SEI: num_spare_pics_minus1", sp->num_spare_pics - 1, out);
  // The map is written again through the bit writer instead of being copied, because the head
  // rarely ends on a byte boundary: target 0 with one spare picture takes 1 + 1 + 1 = 3 bits,
  // which shifts each map byte by 3.
  for (int i = 0; i < map->byte_pos; ++i) write_bits_traced(8, "SEI: spare map", map->streamBuffer[i], out);
  // Bits that have not filled a byte yet are still in byte_buf and not in streamBuffer. With
  // bits_to_go at 5, three such bits remain and must follow the whole bytes, or the end of the map
  // would be lost.
  const int pending_bits = 8 - map->bits_to_go;
  if (pending_bits > 0) write_bits_traced(pending_bits, "SEI: spare map", map->byte_buf, out);
  align_sei_payload(out);
  // The old writer can go only now that its last bits have been read. The record takes ownership
  // of the new one, so pointers to the former data are no longer valid after this call.
  free_sei_bitstream(map);
  sp->data = out;
  sp->payloadSize = out->byte_pos;
}

}  // namespace quill::pack
