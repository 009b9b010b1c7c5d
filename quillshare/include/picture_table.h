#pragma once
// Pictures named by small numbers. A motion record keeps the number of its
// reference picture in two bytes where a pointer takes eight, so the record of
// a 4x4 block fits in 16 bytes. A picture keeps its number from allocation
// until its record is freed (a picture reused from a pool keeps it too), so a
// number names one picture for exactly as long as its address would.
#include "types.h"

namespace quill {

// The table holds the pictures' addresses untyped: each program reads them
// back as its own picture record (its `picture_of`).
struct PictureTable {
  void **slot;             // slot[id]; slot 0 is kNoPicture and stays empty
  int count;               // numbers handed out so far, slot 0 included
  int capacity;
  PictureId *free_ids;     // numbers given back, reused first
  int free_count;
  int live;                // pictures named now; the storage goes when the last one does
};

// Names the picture; ends the program when 65535 pictures are alive at once.
PictureId add_picture(PictureTable *t, void *p);
// Gives the number back (kNoPicture is ignored); with no picture left the
// table frees its storage and starts again from number 1.
void remove_picture(PictureTable *t, PictureId id);
void free_picture_table(PictureTable *t);

}  // namespace quill
