// quillpack: the 3D video encoder. The driver lives in encoder.cpp.
namespace quill::pack {
int encoder_main(int argc, char **argv);
}

int main(int argc, char **argv) { return quill::pack::encoder_main(argc, argv); }
