// quillplay: the 3D video decoder. The driver lives in decoder.cpp.
int decoder_main(int argc, char **argv);

int main(int argc, char **argv) { return decoder_main(argc, argv); }
