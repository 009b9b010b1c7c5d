/*
 * Hands out small numbers for picture pointers and takes them back for reuse. add_picture pops the
 * most recently freed number or extends the table, and remove_picture pushes the number for later.
 * Both arrays grow together, so the free list has room for each number issued. When the last live
 * picture goes, the whole table is released and numbering restarts at 1.
 */
#include "picture_table.h"

#include <cstdlib>
#include <limits>

#include "error_exit.h"

namespace quill {

PictureId add_picture(PictureTable *t, void *p) {
  ++t->live;
  if (t->free_count > 0) {
    const PictureId id = t->free_ids[--t->free_count];
    t->slot[id] = p;
    return id;
  }
  if (t->count == 0) t->count = 1;  // number 0 is no picture
  if (t->count > std::numeric_limits<PictureId>::max()) error_exitf(500, "too many pictures alive at once");
  if (t->count >= t->capacity) {
    const int capacity = t->capacity == 0 ? 64 : 2 * t->capacity;
    auto *slot = static_cast<void **>(std::realloc(t->slot, sizeof(void *) * capacity));
    auto *free_ids = static_cast<PictureId *>(std::realloc(t->free_ids, sizeof(PictureId) * capacity));
    if (slot == nullptr || free_ids == nullptr) error_exitf(500, "add_picture: out of memory");
    slot[0] = nullptr;
    t->slot = slot;
    t->free_ids = free_ids;
    t->capacity = capacity;
  }
  const auto id = static_cast<PictureId>(t->count++);
  t->slot[id] = p;
  return id;
}

void remove_picture(PictureTable *t, PictureId id) {
  if (id == kNoPicture) return;
  t->slot[id] = nullptr;
  // An id must be removed only once; a second removal would list it twice and give two pictures
  // the same number.
  t->free_ids[t->free_count++] = id;
  if (--t->live == 0) free_picture_table(t);
}

void free_picture_table(PictureTable *t) {
  std::free(t->slot);
  std::free(t->free_ids);
  *t = PictureTable{};
}

}  // namespace quill
