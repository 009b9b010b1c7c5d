// Multi-dimensional array allocators: one template per layout, with the named
// routines of each element type as thin entry points. Failure texts carry the
// name of the routine at the level that failed ("get_mem2Dpel: array2D").
#include "memalloc.h"

#include <cstdio>
#include <cstdlib>

#include "error_exit.h"

namespace quill {

namespace {

// nd_t<T, N> is T with N levels of pointers: nd_t<int, 2> is int**.
template <typename T, int N> struct NdPtr {
  using type = typename NdPtr<T, N - 1>::type *;
};
template <typename T> struct NdPtr<T, 0> {
  using type = T;
};
template <typename T, int N> using nd_t = typename NdPtr<T, N>::type;

constexpr int kNameSize = 96;

// "get_mem<N>D<suffix><form>: array<N>D"
void format_alloc_name(char *out, int dims, const char *suffix, const char *form) {
  std::snprintf(out, kNameSize, "get_mem%dD%s%s: array%dD", dims, suffix, form, dims);
}

[[noreturn]] void free_unused_exit(int dims, const char *suffix, const char *form) {
  error_exitf(100, "free_mem%dD%s%s: trying to free unused memory", dims, suffix, form);
}

// Zero-filled storage for count elements of size bytes; a count whose byte size
// does not fit, or a refused request, ends the program with the allocation text.
void *checked_calloc(size_t count, size_t size, int dims, const char *suffix, const char *form) {
  size_t bytes = 0;
  void *p = nullptr;
  // p stays null on overflow, so both kinds of failure reach the same exit. A zero count or size
  // is raised to 1 because calloc may return null for an empty request, which would look like a
  // refusal.
  if (!__builtin_mul_overflow(count, size, &bytes))
    p = std::calloc(count == 0 ? 1 : count, size == 0 ? 1 : size);
  if (!p) {
    char where[kNameSize];
    format_alloc_name(where, dims, suffix, form);
    alloc_failure_exit(where);
  }
  return p;
}

// Row counts are multiplied before they reach checked_calloc, so the product needs its own
// overflow check; a wrapped value would pass there as a small valid request.
size_t checked_product(size_t a, size_t b, int dims, const char *suffix, const char *form) {
  size_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) {
    char where[kNameSize];
    format_alloc_name(where, dims, suffix, form);
    alloc_failure_exit(where);
  }
  return r;
}

// Negative dimensions cannot be allocated; treat them as a refused request.
size_t dim_of(int d, int dims, const char *suffix, const char *form) {
  if (d < 0) {
    char where[kNameSize];
    format_alloc_name(where, dims, suffix, form);
    alloc_failure_exit(where);
  }
  return static_cast<size_t>(d);
}

// ---- plain arrays ---------------------------------------------------------

template <typename T, int N> int64 alloc_plain(nd_t<T, N> *array, const size_t *dims, const char *suffix) {
  static_assert(N >= 2);
  // Each step merges the two leading dimensions and recurses with one level fewer, until two
  // remain. Dimensions 2, 3, 4 become a top table of 2 entries over a 6 x 4 array, and table[1]
  // points at row pointer 3. Every level is therefore one contiguous block, and the whole array
  // takes N allocations.
  if constexpr (N == 2) {
    const size_t rows = dims[0], cols = dims[1];
    T **table = static_cast<T **>(checked_calloc(rows, sizeof(T *), 2, suffix, ""));
    // All rows lie back to back in one block, so row 0 addresses the entire rows * cols range and
    // is the pointer to free.
    T *block = static_cast<T *>(checked_calloc(checked_product(rows, cols, 2, suffix, ""), sizeof(T), 2, suffix, ""));
    for (size_t r = 0; r < rows; ++r)
      table[r] = block + r * cols;
    *array = table;
    return static_cast<int64>(rows * (cols * sizeof(T) + sizeof(T *)));
  } else {
    const size_t d0 = dims[0], d1 = dims[1];
    auto *table = static_cast<nd_t<T, N - 1> *>(checked_calloc(d0, sizeof(nd_t<T, N - 1>), N, suffix, ""));
    size_t lower[N - 1];
    lower[0] = checked_product(d0, d1, N, suffix, "");
    for (int k = 1; k < N - 1; ++k)
      lower[k] = dims[k + 1];
    nd_t<T, N - 1> below = nullptr;
    const int64 bytes = alloc_plain<T, N - 1>(&below, lower, suffix);
    for (size_t i = 0; i < d0; ++i)
      table[i] = below + i * d1;
    *array = table;
    return static_cast<int64>(d0 * sizeof(nd_t<T, N - 1>)) + bytes;
  }
}

// Follows entry 0 of each level down to the element block, freeing on the way back up. It works
// because alloc_plain makes one block per level and entry 0 holds the start of the block below.
// Entry 0 must still hold its allocated value here; swapped or shifted row pointers would pass the
// wrong address to free.
template <typename T, int N> void free_plain(nd_t<T, N> array, const char *suffix) {
  if (!array)
    free_unused_exit(N, suffix, "");
  if constexpr (N == 2) {
    if (!array[0])
      free_unused_exit(N, suffix, "");
    std::free(array[0]);
  } else {
    free_plain<T, N - 1>(array[0], suffix);
  }
  std::free(array);
}

template <typename T, int N, typename... D> int64 plain(nd_t<T, N> *array, const char *suffix, D... d) {
  static_assert(sizeof...(D) == N);
  const int in[N] = {d...};
  size_t dims[N];
  for (int k = 0; k < N; ++k)
    dims[k] = dim_of(in[k], N, suffix, "");
  return alloc_plain<T, N>(array, dims, suffix);
}

// ---- padded arrays --------------------------------------------------------

constexpr const char *kPad = "WithPad";
constexpr const char *kSeparate = "WithPadSeparately";

// The returned pointers are shifted inwards so that negative indices reach the padding. With rows
// 4, cols 8, pad_y 2 and pad_x 3 the block is 8 x 14; array[0][0] is element 2 * 14 + 3 = 31 and
// array[-2][-3] is element 0. Valid rows run from -pad_y to rows + pad_y - 1, and columns
// likewise.
template <typename T>
int64 alloc_padded_2d(T ***array, int rows, int cols, int pad_y, int pad_x, const char *suffix) {
  const size_t rows_p = dim_of(rows + 2 * pad_y, 2, suffix, kPad);
  const size_t cols_p = dim_of(cols + 2 * pad_x, 2, suffix, kPad);
  T **table = static_cast<T **>(checked_calloc(rows_p, sizeof(T *), 2, suffix, kPad));
  T *block = static_cast<T *>(checked_calloc(checked_product(rows_p, cols_p, 2, suffix, kPad), sizeof(T), 2, suffix, kPad));
  for (size_t r = 0; r < rows_p; ++r)
    table[r] = block + pad_x + r * cols_p;
  *array = table + pad_y;
  return static_cast<int64>(rows_p * (cols_p * sizeof(T) + sizeof(T *)));
}

// Undoes both shifts to recover the addresses calloc returned, so pad_y and pad_x must equal the
// values used for allocation. The block address is read from the table before the table is
// released.
template <typename T> void free_padded_2d(T **array, int pad_y, int pad_x, const char *suffix) {
  if (!array)
    free_unused_exit(2, suffix, kPad);
  T **table = array - pad_y;
  if (!table[0])
    free_unused_exit(2, suffix, kPad);
  std::free(table[0] - pad_x);
  std::free(table);
}

// dim0 planes of rows x cols, stacked in one padded block; each plane keeps its
// own pad_y rows above and below.
int64 alloc_padded_3d_pel(imgpel ****array, int dim0, int rows, int cols, int pad_y, int pad_x) {
  const size_t planes = dim_of(dim0, 3, "pel", kPad);
  imgpel ***table = static_cast<imgpel ***>(checked_calloc(planes, sizeof(imgpel **), 3, "pel", kPad));
  imgpel **below = nullptr;
  // alloc_padded_2d adds one pad_y above and one below the whole stack, so just the 2 * dim0 - 2
  // inner ones are added here. Three planes of 10 rows with pad_y 2 give 30 + 8 = 38, which grows
  // to 42, or 3 * 14. The 64-bit sum is checked before it is narrowed to int.
  const int64 stacked_rows = static_cast<int64>(dim0) * rows + static_cast<int64>(2 * dim0 - 2) * pad_y;
  if (stacked_rows > INT32_MAX) {
    char where[kNameSize];
    format_alloc_name(where, 3, "pel", kPad);
    alloc_failure_exit(where);
  }
  const int64 bytes = alloc_padded_2d<imgpel>(&below, static_cast<int>(stacked_rows), cols, pad_y, pad_x, "pel");
  // Planes start rows + 2 * pad_y row pointers apart, so the bottom padding of one plane is
  // followed by the top padding of the next.
  for (size_t i = 0; i < planes; ++i)
    table[i] = below + i * static_cast<size_t>(rows + 2 * pad_y);
  *array = table;
  return static_cast<int64>(planes * sizeof(imgpel **)) + bytes;
}

// Gives each plane its own padded allocation, unlike the stacked form, so one plane can be
// released without the others. In return, freeing needs the plane count.
int64 alloc_separate_3d_pel(imgpel ****array, int dim0, int rows, int cols, int pad_y, int pad_x) {
  const size_t planes = dim_of(dim0, 3, "pel", kSeparate);
  imgpel ***table = static_cast<imgpel ***>(checked_calloc(planes, sizeof(imgpel **), 3, "pel", kSeparate));
  int64 bytes = static_cast<int64>(planes * sizeof(imgpel **));
  for (size_t i = 0; i < planes; ++i)
    bytes += alloc_padded_2d<imgpel>(&table[i], rows, cols, pad_y, pad_x, "pel");
  *array = table;
  return bytes;
}

void free_separate_3d_pel(imgpel ***array, int planes, int pad_y, int pad_x) {
  if (!array)
    free_unused_exit(3, "pel", kSeparate);
  for (int i = 0; i < planes; ++i) {
    // Null entries are skipped, so planes released and cleared earlier are allowed.
    if (array[i]) {
      free_padded_2d<imgpel>(array[i], pad_y, pad_x, "pel");
      array[i] = nullptr;
    }
  }
  std::free(array);
}

// A table of dim0 entries over an array of dim0 * dim1 entries one level down.
template <typename P> P *alloc_index_table(P below, int dim0, int dim1, int dims, const char *form) {
  const size_t d0 = dim_of(dim0, dims, "pel", form);
  P *table = static_cast<P *>(checked_calloc(d0, sizeof(P), dims, "pel", form));
  // below is a flat list of dim0 * dim1 entries; with dim1 3, entry 2 points at its element 6.
  for (size_t i = 0; i < d0; ++i)
    table[i] = below + i * static_cast<size_t>(dim1);
  return table;
}

// The lower allocators take int dimensions, so the product is formed in 64 bits and must fit in an
// int. Negative factors are rejected one by one because two of them would multiply to a
// valid-looking positive count.
int product_dim(int a, int b, int dims, const char *suffix, const char *form) {
  const int64 p = static_cast<int64>(a) * b;
  if (a < 0 || b < 0 || p > INT32_MAX) {
    char where[kNameSize];
    format_alloc_name(where, dims, suffix, form);
    alloc_failure_exit(where);
  }
  return static_cast<int>(p);
}

// ---- offset-index arrays --------------------------------------------------

template <typename T>
int64 alloc_offset_2d(T ***array, int rows, int cols, int offset, const char *suffix) {
  // Only the column index is shifted: cols 9 with offset 4 accepts columns -4 to 4, while rows
  // still start at 0.
  T **table = nullptr;
  const int64 bytes = plain<T, 2>(&table, suffix, rows, cols);
  for (int r = 0; r < rows; ++r)
    table[r] += offset;
  *array = table;
  return bytes;
}

// Row 0 alone is shifted back, since free_plain looks at no other row pointer. The offset must
// match the one given at allocation.
template <typename T> void free_offset_2d(T **array, int offset, const char *suffix) {
  if (!array || !array[0])
    free_unused_exit(2, suffix, "");
  array[0] -= offset;
  free_plain<T, 2>(array, suffix);
}

template <typename T>
int64 alloc_offset_3d(T ****array, int dim0, int dim1, int dim2, int offset, const char *suffix) {
  // Here the middle index is shifted, not the last one, and every innermost row is a separate
  // allocation. With dim1 5 and offset 2, top[1] is middle + 7, so top[1][-2] is middle[5], the
  // first entry of the second group.
  const size_t d0 = dim_of(dim0, 3, suffix, ""), d1 = dim_of(dim1, 3, suffix, ""), d2 = dim_of(dim2, 3, suffix, "");
  T ***top = static_cast<T ***>(checked_calloc(d0, sizeof(T **), 3, suffix, ""));
  T **middle = static_cast<T **>(checked_calloc(checked_product(d0, d1, 3, suffix, ""), sizeof(T *), 3, suffix, ""));
  for (size_t i = 0; i < d0; ++i)
    top[i] = middle + offset + i * d1;
  for (int i = 0; i < dim0; ++i)
    for (int j = -offset; j < dim1 - offset; ++j)
      top[i][j] = static_cast<T *>(checked_calloc(d2, sizeof(T), 3, suffix, ""));
  *array = top;
  return static_cast<int64>(((d2 * sizeof(T) + sizeof(T *)) * d1 + sizeof(T **)) * d0);
}

// dim0, dim1 and offset must match the allocation, because each row is freed on its own and the
// middle table is found by undoing the shift on array[0]. Rows go first, while the tables that
// point to them are still alive.
template <typename T> void free_offset_3d(T ***array, int dim0, int dim1, int offset, const char *suffix) {
  if (!array || (dim0 > 0 && !array[0]))
    free_unused_exit(3, suffix, "");
  for (int i = 0; i < dim0; ++i)
    for (int j = -offset; j < dim1 - offset; ++j) {
      if (!array[i][j])
        free_unused_exit(3, suffix, "");
      std::free(array[i][j]);
      array[i][j] = nullptr;
    }
  if (dim0 > 0)
    std::free(array[0] - offset);
  std::free(array);
}

}  // namespace

// ---- out-of-memory exit and field views ------------------------------------

void alloc_failure_exit(const char *where) {
  error_exitf(100, "Could not allocate memory: %s", where);
}

int64 init_top_bot_planes(imgpel **imgFrame, int height, imgpel ***imgTopField, imgpel ***imgBotField) {
  const size_t half = height > 0 ? static_cast<size_t>(height / 2) : 0;
  imgpel **top = static_cast<imgpel **>(std::calloc(half == 0 ? 1 : half, sizeof(imgpel *)));
  if (!top)
    alloc_failure_exit("init_top_bot_planes: imgTopField");
  imgpel **bot = static_cast<imgpel **>(std::calloc(half == 0 ? 1 : half, sizeof(imgpel *)));
  if (!bot)
    alloc_failure_exit("init_top_bot_planes: imgBotField");
  for (size_t i = 0; i < half; ++i) {
    top[i] = imgFrame[2 * i];
    bot[i] = imgFrame[2 * i + 1];
  }
  *imgTopField = top;
  *imgBotField = bot;
  return static_cast<int64>(height) * static_cast<int64>(sizeof(imgpel *));
}

// Releases the two pointer tables only; the samples still belong to the frame. free ignores null
// arguments.
void free_top_bot_planes(imgpel **imgTopField, imgpel **imgBotField) {
  std::free(imgTopField);
  std::free(imgBotField);
}

// ---- 8-bit samples ----------------------------------------------------------

int64 get_mem2Dpel(imgpel ***a, int d0, int d1) { return plain<imgpel, 2>(a, "pel", d0, d1); }
int64 get_mem3Dpel(imgpel ****a, int d0, int d1, int d2) { return plain<imgpel, 3>(a, "pel", d0, d1, d2); }
int64 get_mem4Dpel(imgpel *****a, int d0, int d1, int d2, int d3) {
  return plain<imgpel, 4>(a, "pel", d0, d1, d2, d3);
}
void free_mem2Dpel(imgpel **a) { free_plain<imgpel, 2>(a, "pel"); }
void free_mem3Dpel(imgpel ***a) { free_plain<imgpel, 3>(a, "pel"); }
void free_mem4Dpel(imgpel ****a) { free_plain<imgpel, 4>(a, "pel"); }

int64 get_mem2DpelWithPad(imgpel ***a, int rows, int cols, int pad_y, int pad_x) {
  return alloc_padded_2d<imgpel>(a, rows, cols, pad_y, pad_x, "pel");
}
int64 get_mem3DpelWithPad(imgpel ****a, int d0, int rows, int cols, int pad_y, int pad_x) {
  return alloc_padded_3d_pel(a, d0, rows, cols, pad_y, pad_x);
}
void free_mem2DpelWithPad(imgpel **a, int pad_y, int pad_x) { free_padded_2d<imgpel>(a, pad_y, pad_x, "pel"); }
// All planes share one padded block, so plane 0 leads to the row table and the block, and no plane
// count is needed.
void free_mem3DpelWithPad(imgpel ***a, int pad_y, int pad_x) {
  if (!a)
    free_unused_exit(3, "pel", kPad);
  free_padded_2d<imgpel>(a[0], pad_y, pad_x, "pel");
  std::free(a);
}

// Builds d0 * d1 separate planes as one flat list, then lays the d0-entry index over it.
// product_dim runs first and rejects a negative d0, so the unsigned conversion in the returned
// size sees no negative value.
int64 get_mem4DpelWithPadSeparately(imgpel *****a, int d0, int d1, int rows, int cols, int pad_y, int pad_x) {
  imgpel ***below = nullptr;
  const int64 bytes =
      alloc_separate_3d_pel(&below, product_dim(d0, d1, 4, "pel", kSeparate), rows, cols, pad_y, pad_x);
  *a = alloc_index_table(below, d0, d1, 4, kSeparate);
  return static_cast<int64>(static_cast<size_t>(d0) * sizeof(imgpel ***)) + bytes;
}
// Folds d0 and d1 into the leading dimension of the four-level form; d0 = 2, d1 = 3, d2 = 4
// allocate 6 x 4 = 24 planes.
int64 get_mem5DpelWithPadSeparately(imgpel ******a, int d0, int d1, int d2, int rows, int cols, int pad_y,
                                    int pad_x) {
  imgpel ****below = nullptr;
  const int64 bytes = get_mem4DpelWithPadSeparately(&below, product_dim(d0, d1, 5, "pel", kSeparate), d2, rows,
                                                    cols, pad_y, pad_x);
  *a = alloc_index_table(below, d0, d1, 5, kSeparate);
  return static_cast<int64>(static_cast<size_t>(d0) * sizeof(imgpel ****)) + bytes;
}
// planes is the total d0 * d1, not one dimension, because a[0] is the start of the flat plane
// list.
void free_mem4DpelWithPadSeparately(imgpel ****a, int planes, int pad_y, int pad_x) {
  if (!a)
    free_unused_exit(4, "pel", kSeparate);
  free_separate_3d_pel(a[0], planes, pad_y, pad_x);
  std::free(a);
}
// planes is the product of all three leading dimensions here, as it is passed down unchanged to
// the flat plane list.
void free_mem5DpelWithPadSeparately(imgpel *****a, int planes, int pad_y, int pad_x) {
  if (!a)
    free_unused_exit(5, "pel", kSeparate);
  free_mem4DpelWithPadSeparately(a[0], planes, pad_y, pad_x);
  std::free(a);
}

// ---- bytes ------------------------------------------------------------------

int64 get_mem2D(byte ***a, int d0, int d1) { return plain<byte, 2>(a, "", d0, d1); }
int64 get_mem4D(byte *****a, int d0, int d1, int d2, int d3) { return plain<byte, 4>(a, "", d0, d1, d2, d3); }
void free_mem2D(byte **a) { free_plain<byte, 2>(a, ""); }
void free_mem4D(byte ****a) { free_plain<byte, 4>(a, ""); }

// ---- 32-bit integers --------------------------------------------------------

int64 get_mem2Dint(int ***a, int d0, int d1) { return plain<int, 2>(a, "int", d0, d1); }
int64 get_mem3Dint(int ****a, int d0, int d1, int d2) { return plain<int, 3>(a, "int", d0, d1, d2); }
int64 get_mem4Dint(int *****a, int d0, int d1, int d2, int d3) { return plain<int, 4>(a, "int", d0, d1, d2, d3); }
void free_mem2Dint(int **a) { free_plain<int, 2>(a, "int"); }
void free_mem3Dint(int ***a) { free_plain<int, 3>(a, "int"); }
void free_mem4Dint(int ****a) { free_plain<int, 4>(a, "int"); }

int64 get_mem2DintWithPad(int ***a, int rows, int cols, int pad_y, int pad_x) {
  return alloc_padded_2d<int>(a, rows, cols, pad_y, pad_x, "int");
}
void free_mem2DintWithPad(int **a, int pad_y, int pad_x) { free_padded_2d<int>(a, pad_y, pad_x, "int"); }

// ---- 64-bit integers and distortions ----------------------------------------

int64 get_mem4Ddistblk(distblk *****a, int d0, int d1, int d2, int d3) {
  return plain<distblk, 4>(a, "distblk", d0, d1, d2, d3);
}
void free_mem4Ddistblk(distblk ****a) { free_plain<distblk, 4>(a, "distblk"); }

int64 get_mem2Dshort(int16_t ***a, int d0, int d1) { return plain<int16_t, 2>(a, "short", d0, d1); }
int64 get_mem3Dshort(int16_t ****a, int d0, int d1, int d2) { return plain<int16_t, 3>(a, "short", d0, d1, d2); }
int64 get_mem4Dshort(int16_t *****a, int d0, int d1, int d2, int d3) {
  return plain<int16_t, 4>(a, "short", d0, d1, d2, d3);
}
int64 get_mem5Dshort(int16_t ******a, int d0, int d1, int d2, int d3, int d4) {
  return plain<int16_t, 5>(a, "short", d0, d1, d2, d3, d4);
}
void free_mem2Dshort(int16_t **a) { free_plain<int16_t, 2>(a, "short"); }
void free_mem3Dshort(int16_t ***a) { free_plain<int16_t, 3>(a, "short"); }
void free_mem4Dshort(int16_t ****a) { free_plain<int16_t, 4>(a, "short"); }
void free_mem5Dshort(int16_t *****a) { free_plain<int16_t, 5>(a, "short"); }

// ---- motion vectors and motion-field records --------------------------------

int64 get_mem5Dmv(MotionVector ******a, int d0, int d1, int d2, int d3, int d4) {
  // Records come from calloc, so no constructor runs and every field starts as zero bytes; free
  // runs no destructor either.
  return plain<MotionVector, 5>(a, "mv", d0, d1, d2, d3, d4);
}
void free_mem5Dmv(MotionVector *****a) { free_plain<MotionVector, 5>(a, "mv"); }

int64 get_mem2Dmp(PicMotionRecord ***a, int d0, int d1) { return plain<PicMotionRecord, 2>(a, "mp", d0, d1); }
void free_mem2Dmp(PicMotionRecord **a) { free_plain<PicMotionRecord, 2>(a, "mp"); }

// ---- quantisation records ---------------------------------------------------

int64 get_mem5Dquant(QuantCoeffParams ******a, int d0, int d1, int d2, int d3, int d4) {
  return plain<QuantCoeffParams, 5>(a, "quant", d0, d1, d2, d3, d4);
}
void free_mem5Dquant(QuantCoeffParams *****a) { free_plain<QuantCoeffParams, 5>(a, "quant"); }

// ---- reals --------------------------------------------------------------------

int64 get_mem3Ddouble(double ****a, int d0, int d1, int d2) { return plain<double, 3>(a, "double", d0, d1, d2); }
int64 get_mem4Ddouble(double *****a, int d0, int d1, int d2, int d3) {
  return plain<double, 4>(a, "double", d0, d1, d2, d3);
}
void free_mem3Ddouble(double ***a) { free_plain<double, 3>(a, "double"); }
void free_mem4Ddouble(double ****a) { free_plain<double, 4>(a, "double"); }

// ---- offset index -------------------------------------------------------------

int64 get_mem2Dodouble(double ***a, int rows, int cols, int offset) {
  return alloc_offset_2d<double>(a, rows, cols, offset, "odouble");
}
int64 get_mem3Dodouble(double ****a, int d0, int d1, int d2, int offset) {
  return alloc_offset_3d<double>(a, d0, d1, d2, offset, "odouble");
}
int64 get_mem3Doint(int ****a, int d0, int d1, int d2, int offset) {
  return alloc_offset_3d<int>(a, d0, d1, d2, offset, "oint");
}
void free_mem2Dodouble(double **a, int offset) { free_offset_2d<double>(a, offset, "odouble"); }
void free_mem3Dodouble(double ***a, int d0, int d1, int offset) { free_offset_3d<double>(a, d0, d1, offset, "odouble"); }
void free_mem3Doint(int ***a, int d0, int d1, int offset) { free_offset_3d<int>(a, d0, d1, offset, "oint"); }

}  // namespace quill
