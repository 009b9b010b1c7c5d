#pragma once
// Neighbouring locations in MBAFF frames (H.264 6.4.12.2, Table 6-4), shared
// by both programs: the table says, for a location (xN, yN) relative to the
// current macroblock, which macroblock pair holds it, which macroblock of that
// pair it lies in and at which row yM, by the field modes of the current
// macroblock and of that pair. Each program applies it to its own records
// through mbaff_neighbour.
#include <array>
#include <cstdint>

namespace quill {

// The macroblock pair that holds the location (mbAddrX of the table): the
// pairs left (A), above (B), above right (C) and above left (D), the current
// pair, or none (the location is outside the picture's decoded part).
enum class MbaffPair : uint8_t { none, a, b, c, d, current };

// The row yM in the neighbouring macroblock by yN and the macroblock height
// maxH, in the forms of the table.
enum class MbaffRow : uint8_t {
  same,          // yN
  twice,         // 2 yN
  twice_odd,     // 2 yN + 1
  twice_up,      // 2 yN - maxH
  twice_odd_up,  // 2 yN + 1 - maxH
  half,          // yN >> 1
  half_low,      // (yN + maxH) >> 1
};

constexpr int mbaff_row(MbaffRow form, int yN, int maxH) {
  switch (form) {
    case MbaffRow::same: return yN;
    case MbaffRow::twice: return 2 * yN;
    case MbaffRow::twice_odd: return 2 * yN + 1;
    case MbaffRow::twice_up: return 2 * yN - maxH;
    case MbaffRow::twice_odd_up: return 2 * yN + 1 - maxH;
    case MbaffRow::half: return yN >> 1;
    case MbaffRow::half_low: return (yN + maxH) >> 1;
  }
  return yN;
}

// The macroblock of the pair and the row in it: the pair's top macroblock plus
// `bottom`, plus yN % 2 where `parity` is set (a frame macroblock beside a
// field pair alternates between the pair's fields), at row `row`.
struct MbaffTarget {
  uint8_t bottom;
  uint8_t parity;
  MbaffRow row;
};

// One row of the table: the pair, and the target by the pair's mode
// ([0] a frame pair, [1] a field pair). Eight bytes, so that a lookup is a shift.
struct alignas(8) MbaffRule {
  MbaffPair pair;
  MbaffTarget target[2];
};

namespace mbaff_detail {

using enum MbaffRow;
constexpr MbaffTarget kTopSame = {0, 0, same};                // top macroblock, yM = yN
constexpr MbaffTarget kBotSame = {1, 0, same};                // bottom macroblock, yM = yN
constexpr MbaffTarget kTopDouble = {0, 0, twice};             // top, yM = 2 yN
constexpr MbaffTarget kBotDouble = {1, 0, twice};             // bottom, yM = 2 yN
constexpr MbaffTarget kBotHalfLow = {1, 0, half_low};         // bottom, yM = (yN + maxH) >> 1
constexpr MbaffTarget kParityHalf = {0, 1, half};             // yN % 2, yM = yN >> 1
constexpr MbaffTarget kParityHalfLow = {0, 1, half_low};      // yN % 2, yM = (yN + maxH) >> 1
constexpr MbaffTarget kTopDoubleOdd = {0, 0, twice_odd};      // top, yM = 2 yN + 1
constexpr MbaffTarget kBotDoubleUp = {1, 0, twice_up};        // bottom, yM = 2 yN - maxH
constexpr MbaffTarget kBotDoubleOddUp = {1, 0, twice_odd_up}; // bottom, yM = 2 yN + 1 - maxH

// Row classes of yN: above the macroblock, its upper half, its lower half,
// below it. Column classes of xN: left of it, inside, right of it.
enum YClass { kAbove, kUpper, kLower, kBelow, kYClasses };
enum XClass { kLeft, kInside, kRight, kXClasses };

struct Row {
  XClass x;
  YClass y;  // kUpper stands for both halves unless a row of kLower follows for the same keys
  bool field;   // currMbFrameFlag == 0
  bool bottom;  // mbIsTopMbFlag == 0
  MbaffRule rule;
};

constexpr MbaffPair A = MbaffPair::a, B = MbaffPair::b, C = MbaffPair::c, D = MbaffPair::d,
                    CUR = MbaffPair::current;

// Table 6-4, row by row: (xN, yN, current field, current bottom) -> pair, then
// the target within a frame pair and within a field pair.
constexpr Row kRows[] = {
    // xN < 0, yN < 0
    {kLeft, kAbove, false, false, {D, {kBotSame, kBotSame}}},
    {kLeft, kAbove, false, true, {A, {kTopSame, kBotHalfLow}}},
    {kLeft, kAbove, true, false, {D, {kBotDouble, kTopSame}}},
    {kLeft, kAbove, true, true, {D, {kBotSame, kBotSame}}},
    // xN < 0, 0 <= yN < maxH
    {kLeft, kUpper, false, false, {A, {kTopSame, kParityHalf}}},
    {kLeft, kUpper, false, true, {A, {kBotSame, kParityHalfLow}}},
    {kLeft, kUpper, true, false, {A, {kTopDouble, kTopSame}}},
    {kLeft, kLower, true, false, {A, {kBotDoubleUp, kTopSame}}},
    {kLeft, kUpper, true, true, {A, {kTopDoubleOdd, kBotSame}}},
    {kLeft, kLower, true, true, {A, {kBotDoubleOddUp, kBotSame}}},
    // 0 <= xN < maxW, yN < 0
    {kInside, kAbove, false, false, {B, {kBotSame, kBotSame}}},
    {kInside, kAbove, false, true, {CUR, {kTopSame, kTopSame}}},
    {kInside, kAbove, true, false, {B, {kBotDouble, kTopSame}}},
    {kInside, kAbove, true, true, {B, {kBotSame, kBotSame}}},
    // 0 <= xN < maxW, 0 <= yN < maxH: the current macroblock
    {kInside, kUpper, false, false, {CUR, {kTopSame, kTopSame}}},
    {kInside, kUpper, false, true, {CUR, {kBotSame, kBotSame}}},
    {kInside, kUpper, true, false, {CUR, {kTopSame, kTopSame}}},
    {kInside, kUpper, true, true, {CUR, {kBotSame, kBotSame}}},
    // xN >= maxW, yN < 0 (the bottom frame macroblock's pair C is not decoded yet)
    {kRight, kAbove, false, false, {C, {kBotSame, kBotSame}}},
    {kRight, kAbove, true, false, {C, {kBotDouble, kTopSame}}},
    {kRight, kAbove, true, true, {C, {kBotSame, kBotSame}}},
};

constexpr int index_of(int x, int y, bool field, bool bottom) {
  // x and y as plain numbers: the two class enums do not mix.
  return ((x * static_cast<int>(kYClasses) + y) * 2 + (field ? 1 : 0)) * 2 + (bottom ? 1 : 0);
}

// The lookup form of the rows: every key, none where no row applies, a
// kUpper row standing for kLower too unless the table splits the halves.
constexpr auto build_table() {
  std::array<MbaffRule, static_cast<int>(kXClasses) * kYClasses * 2 * 2> t{};
  for (const Row &r : kRows) {
    t[index_of(r.x, r.y, r.field, r.bottom)] = r.rule;
    if (r.y == kUpper) t[index_of(r.x, kLower, r.field, r.bottom)] = r.rule;
  }
  for (const Row &r : kRows)
    if (r.y == kLower) t[index_of(r.x, kLower, r.field, r.bottom)] = r.rule;
  return t;
}

inline constexpr auto kTable = build_table();

}  // namespace mbaff_detail

// A macroblock pair as a program's records give it: its top macroblock's
// address and whether the pair is available.
struct MbaffPairRef {
  int top_addr;
  bool available;
};

// A neighbouring location: its macroblock address (-1 where the location is
// not available) and its row yM there (before the wrap to 0 .. maxH - 1).
struct MbaffLocation {
  int mb_addr;
  int y;
};

namespace mbaff_detail {

constexpr MbaffLocation kNone = {-1, 0};

// One row of the table applied, the row known at compile time: the pair's
// mode is read only where the two targets differ.
template <int kX, int kY, bool kField, bool kBottom, class PairOf, class IsField>
inline MbaffLocation apply(int yN, int maxH, int deblock_mode, PairOf &pair_of, IsField &is_field) {
  constexpr MbaffRule r = kTable[index_of(kX, kY, kField, kBottom)];
  if constexpr (r.pair == MbaffPair::none) {
    return kNone;
  } else {
    const MbaffPairRef p = pair_of(r.pair);
    if (!p.available) return kNone;
    constexpr MbaffTarget f0 = r.target[0], f1 = r.target[1];
    constexpr bool same = f0.bottom == f1.bottom && f0.parity == f1.parity && f0.row == f1.row;
    bool field = false;
    if constexpr (!same || (r.pair == MbaffPair::b && !kField && !kBottom)) field = is_field(p.top_addr);
    int bottom, y;
    if (field) {
      bottom = f1.bottom + (f1.parity & yN);
      y = mbaff_row(f1.row, yN, maxH);
    } else {
      bottom = f0.bottom + (f0.parity & yN);
      y = mbaff_row(f0.row, yN, maxH);
    }
    if constexpr (r.pair == MbaffPair::b && !kField && !kBottom)
      if (deblock_mode == 1 && field) bottom = 0;
    return {p.top_addr + bottom, y};
  }
}

// The location by the classes of xN and yN, for one mode of the current
// macroblock.
template <bool kField, bool kBottom, class PairOf, class IsField>
inline MbaffLocation locate(int xN, int yN, int maxW, int maxH, int deblock_mode, PairOf &pair_of,
                            IsField &is_field) {
  if (yN >= maxH) return kNone;
  if (xN < 0) {
    if (yN < 0) return apply<kLeft, kAbove, kField, kBottom>(yN, maxH, deblock_mode, pair_of, is_field);
    if (2 * yN < maxH) return apply<kLeft, kUpper, kField, kBottom>(yN, maxH, deblock_mode, pair_of, is_field);
    return apply<kLeft, kLower, kField, kBottom>(yN, maxH, deblock_mode, pair_of, is_field);
  }
  if (xN < maxW) {
    if (yN < 0) return apply<kInside, kAbove, kField, kBottom>(yN, maxH, deblock_mode, pair_of, is_field);
    if (deblock_mode == 2 && yN == 0) {
      const MbaffPairRef above = pair_of(MbaffPair::b);
      return {above.available ? above.top_addr + 1 : -1, -1};
    }
    return apply<kInside, kUpper, kField, kBottom>(yN, maxH, deblock_mode, pair_of, is_field);
  }
  if (yN < 0) return apply<kRight, kAbove, kField, kBottom>(yN, maxH, deblock_mode, pair_of, is_field);
  return kNone;
}

}  // namespace mbaff_detail

// The neighbouring location (xN, yN) of the current macroblock. pair_of(p)
// gives pair p as an MbaffPairRef; is_field(address) the field mode of an
// available macroblock. deblock_mode is the deblocking
// filter's pass: 1 where the upper edge of a top frame macroblock meets a
// field pair (it is filtered against the pair's top macroblock), 2 for the
// extra upper edge of a frame macroblock under a field pair (row 0 stands for
// the last row of the pair above's bottom macroblock). The table's rows are
// applied at compile time, one routine per mode of the current macroblock, so
// that the lookups cost no more than the branches of a hand-written form.
template <class PairOf, class IsField>
inline MbaffLocation mbaff_neighbour(int xN, int yN, int maxW, int maxH, bool cur_field, bool cur_bottom,
                                     int deblock_mode, PairOf &&pair_of, IsField &&is_field) {
  using mbaff_detail::locate;
  if (cur_field) {
    if (cur_bottom) return locate<true, true>(xN, yN, maxW, maxH, deblock_mode, pair_of, is_field);
    return locate<true, false>(xN, yN, maxW, maxH, deblock_mode, pair_of, is_field);
  }
  if (cur_bottom) return locate<false, true>(xN, yN, maxW, maxH, deblock_mode, pair_of, is_field);
  return locate<false, false>(xN, yN, maxW, maxH, deblock_mode, pair_of, is_field);
}

}  // namespace quill
