// Decoder driver (placeholder until the driver lands).
int decoder_main(int, char **) { return 0; }
