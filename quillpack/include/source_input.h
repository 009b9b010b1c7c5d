#pragma once
// Source input: file names, frame location, raw reading, unpacking of packed
// samples, sample conversion, pre-processing and padding.
#include <cstdint>

#include "picture_format.h"
#include "types.h"

namespace quill::pack {

struct VideoState;
struct InputConfig;

// Size (and frame rate) from a file name such as foreman_352x288_30ip.yuv,
// or from a named size (qcif, cif, ...). Returns 1 when both sizes are known.
int size_from_file_name(const char *name, int *width, int *height, double *frame_rate);
int file_kind_from_extension(SourceFile *sf);
void frame_number_pattern_from_name(SourceFile *sf);

// Bytes in the open file (the file position returns to its start).
int64 input_file_size(int file_handle);
// Sets FramesToBeEncoded to the pictures the file holds after StartFrame: its
// frames, of which FrameSkip leaves out the skipped ones.
void frames_in_input_file(InputConfig *p_Inp, const SourceFile *input_file);

void open_input_sequence(SourceFile *sf);
void close_input_sequence(SourceFile *sf);
void OpenFrameFile(SourceFile *sf, int number);

// Reads frame (frame + start_frame) of a concatenated file into buf.
int read_frame_from_sequence_file(SourceFile *sf, int frame, int start_frame, int header_length,
                                  const PictureFormat *fmt, byte *buf);
// Reads the numbered file of frame (frame + start_frame) into buf.
int read_frame_from_numbered_file(SourceFile *sf, int frame, int start_frame, int header_length,
                                  const PictureFormat *fmt, byte *buf);
int read_frame_planes(int handle, const PictureFormat *fmt, byte *buf);

// Unpacks a packed frame from *buf into *ibuf, then exchanges the buffers.
void deinterleave_frame(byte **buf, byte **ibuf, const PictureFormat *fmt, int sample_bytes);

using SampleConverter = void (*)(imgpel **planes, const byte *raw, int src_width, int src_height,
                                 int dst_width, int dst_height, int sample_bytes, int shift);
void convert_source_equal_depth(imgpel **planes, const byte *raw, int src_width, int src_height,
                                int dst_width, int dst_height, int sample_bytes, int shift);
void convert_source_rescale(imgpel **planes, const byte *raw, int src_width, int src_height,
                            int dst_width, int dst_height, int sample_bytes, int shift);
SampleConverter sample_converter_for(const PictureFormat *src, const PictureFormat *out);

// Converts the planes of a raw frame in buf into the picture planes.
// convert_chroma is 0 for a 4:0:0 coding or with Grayscale set.
void convert_frame_planes(SampleConverter conv, const byte *buf, const PictureFormat *src,
                          const PictureFormat *out, int convert_chroma, imgpel **const planes[3]);

// Pre-processing modes of ProcessInput other than the joint view filter:
// copy (0, 1 and unknown), chroma exchange (2), blend (3), 6-tap filter (4).
void process_input_planes(int mode, const ImageBuffer *read, ImageBuffer *dst, const ImageBuffer *blend,
                          const ImageBuffer *weights);
// Replaces the odd rows of every plane of dst by those of second (3:2 pulldown).
void merge_pulldown_fields(ImageBuffer *dst, const ImageBuffer *second);

void pad_picture(const PictureFormat *fmt, int coded_width, int coded_height, int coded_width_cr,
                 int coded_height_cr, imgpel **const planes[3]);

// Allocates buf (and ibuf for an interleaved first view) for one source frame.
void AllocateFrameMemory(VideoState *p_Vid, InputConfig *p_Inp, const PictureFormat *source);
void free_frame_memory(VideoState *p_Vid);
// Reads, unpacks and converts one frame of a view into planes; 0 when the
// frame cannot be read.
int read_source_frame(VideoState *p_Vid, SourceFile *sf, int frame, int header_length, const PictureFormat *source,
                      const PictureFormat *output, imgpel **const planes[3]);

// Fills source_picture from read_picture by ProcessInput (with the joint view
// filter for mode 1 in a depth layer of several views) and merges the second
// field's source of 3:2 pulldown into its odd rows.
void process_input_picture(VideoState *p_Vid, InputConfig *p_Inp);

}  // namespace quill::pack
