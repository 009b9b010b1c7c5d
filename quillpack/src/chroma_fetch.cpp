// Chroma sample fetch of motion compensation. Chroma prediction is not built
// yet; the slot only records which form the layer chose.
#include "chroma_fetch.h"

void chroma_fetch_eighth() {}
void chroma_fetch_plane() {}
