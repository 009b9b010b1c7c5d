// quillpack: the 3D video encoder. The driver lives in encoder.cpp.
int encoder_main(int argc, char **argv);

int main(int argc, char **argv) { return encoder_main(argc, argv); }
