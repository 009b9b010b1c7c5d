// quillplay: the 3D video decoder. The driver lives in decoder.cpp.
namespace quill::play {
int decoder_main(int argc, char **argv);
}

int main(int argc, char **argv) { return quill::play::decoder_main(argc, argv); }
