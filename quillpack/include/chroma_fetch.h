#pragma once
// The two candidates of the layer's fetch_chroma_samples slot: chroma
// prediction samples from the eighth-sample planes or from one chroma plane
// buffer (ChromaMCBuffer).
void chroma_fetch_eighth();
void chroma_fetch_plane();
