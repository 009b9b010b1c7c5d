#pragma once
// Multi-dimensional array allocators.
//
// Every N-dimensional array is one zero-filled contiguous data block in
// row-major order plus N-1 levels of pointer tables (each level one contiguous
// table; entry k of a level points at entry k * next-dimension of the level
// below), so that it can be indexed with N subscripts. Each allocator stores the
// array through its first argument and returns the bytes it took (data plus
// pointer tables). Running out of memory ends the program via
// alloc_failure_exit; freeing an absent array ends it via error_exit (code 100).
//
// Padded variants (WithPad) leave pad_y rows above and below and pad_x columns
// left and right of every rows x cols plane, so row indices -pad_y .. rows+pad_y-1
// and column indices -pad_x .. cols+pad_x-1 are valid. WithPadSeparately
// variants give every plane its own padded block. Offset variants (names with
// "o") let one index start at -offset.
#include <cstdint>
#include <cstdlib>

#include "types.h"

namespace quill {

// Formats "Could not allocate memory: <where>" and ends the program (code 100).
[[noreturn]] void alloc_failure_exit(const char *where);

// n zero-filled records of T (room for one when n is 0, so that an empty
// count never reads as a failure); running out of memory ends the program via
// alloc_failure_exit(what).
template <typename T>
T *calloc_or_exit(size_t n, const char *what) {
  T *p = static_cast<T *>(std::calloc(n == 0 ? 1 : n, sizeof(T)));
  if (p == nullptr) alloc_failure_exit(what);
  return p;
}

// Field views of a frame plane without copying: top row i is frame row 2i,
// bottom row i is frame row 2i+1. Returns height * pointer size.
int64 init_top_bot_planes(imgpel **imgFrame, int height, imgpel ***imgTopField, imgpel ***imgBotField);
void free_top_bot_planes(imgpel **imgTopField, imgpel **imgBotField);

// 8-bit samples.
int64 get_mem2Dpel(imgpel ***array2D, int dim0, int dim1);
int64 get_mem3Dpel(imgpel ****array3D, int dim0, int dim1, int dim2);
int64 get_mem4Dpel(imgpel *****array4D, int dim0, int dim1, int dim2, int dim3);
void free_mem2Dpel(imgpel **array2D);
void free_mem3Dpel(imgpel ***array3D);
void free_mem4Dpel(imgpel ****array4D);

int64 get_mem2DpelWithPad(imgpel ***array2D, int rows, int cols, int pad_y, int pad_x);
int64 get_mem3DpelWithPad(imgpel ****array3D, int dim0, int rows, int cols, int pad_y, int pad_x);
void free_mem2DpelWithPad(imgpel **array2D, int pad_y, int pad_x);
void free_mem3DpelWithPad(imgpel ***array3D, int pad_y, int pad_x);

int64 get_mem4DpelWithPadSeparately(imgpel *****array4D, int dim0, int dim1, int rows, int cols, int pad_y,
                                    int pad_x);
int64 get_mem5DpelWithPadSeparately(imgpel ******array5D, int dim0, int dim1, int dim2, int rows, int cols,
                                    int pad_y, int pad_x);
// planes: the number of separate planes (product of the leading dimensions).
// Absent planes are passed over; each freed plane pointer is cleared.
void free_mem4DpelWithPadSeparately(imgpel ****array4D, int planes, int pad_y, int pad_x);
void free_mem5DpelWithPadSeparately(imgpel *****array5D, int planes, int pad_y, int pad_x);

// Bytes.
int64 get_mem2D(byte ***array2D, int dim0, int dim1);
int64 get_mem4D(byte *****array4D, int dim0, int dim1, int dim2, int dim3);
void free_mem2D(byte **array2D);
void free_mem4D(byte ****array4D);

// 32-bit integers.
int64 get_mem2Dint(int ***array2D, int dim0, int dim1);
int64 get_mem3Dint(int ****array3D, int dim0, int dim1, int dim2);
int64 get_mem4Dint(int *****array4D, int dim0, int dim1, int dim2, int dim3);
void free_mem2Dint(int **array2D);
void free_mem3Dint(int ***array3D);
void free_mem4Dint(int ****array4D);

int64 get_mem2DintWithPad(int ***array2D, int rows, int cols, int pad_y, int pad_x);
void free_mem2DintWithPad(int **array2D, int pad_y, int pad_x);

// Distortions.
int64 get_mem4Ddistblk(distblk *****array4D, int dim0, int dim1, int dim2, int dim3);
void free_mem4Ddistblk(distblk ****array4D);

int64 get_mem2Dshort(int16_t ***array2D, int dim0, int dim1);
int64 get_mem3Dshort(int16_t ****array3D, int dim0, int dim1, int dim2);
int64 get_mem4Dshort(int16_t *****array4D, int dim0, int dim1, int dim2, int dim3);
int64 get_mem5Dshort(int16_t ******array5D, int dim0, int dim1, int dim2, int dim3, int dim4);
void free_mem2Dshort(int16_t **array2D);
void free_mem3Dshort(int16_t ***array3D);
void free_mem4Dshort(int16_t ****array4D);
void free_mem5Dshort(int16_t *****array5D);

// Motion vectors and motion-field records.
int64 get_mem5Dmv(MotionVector ******array5D, int dim0, int dim1, int dim2, int dim3, int dim4);
void free_mem5Dmv(MotionVector *****array5D);

int64 get_mem2Dmp(PicMotionRecord ***array2D, int dim0, int dim1);
void free_mem2Dmp(PicMotionRecord **array2D);

// Quantisation records.
int64 get_mem5Dquant(QuantCoeffParams ******array5D, int dim0, int dim1, int dim2, int dim3, int dim4);
void free_mem5Dquant(QuantCoeffParams *****array5D);

// Reals.
int64 get_mem3Ddouble(double ****array3D, int dim0, int dim1, int dim2);
int64 get_mem4Ddouble(double *****array4D, int dim0, int dim1, int dim2, int dim3);
void free_mem3Ddouble(double ***array3D);
void free_mem4Ddouble(double ****array4D);

// Offset index. 2-D: the column index runs from -offset to cols-offset-1.
// 3-D: the second index runs from -offset to dim1-offset-1 and every innermost
// array of dim2 elements is allocated on its own.
int64 get_mem2Dodouble(double ***array2D, int rows, int cols, int offset);
int64 get_mem3Dodouble(double ****array3D, int dim0, int dim1, int dim2, int offset);
int64 get_mem3Doint(int ****array3D, int dim0, int dim1, int dim2, int offset);
void free_mem2Dodouble(double **array2D, int offset);
void free_mem3Dodouble(double ***array3D, int dim0, int dim1, int offset);
void free_mem3Doint(int ***array3D, int dim0, int dim1, int offset);

}  // namespace quill
