// Encoder driver (placeholder until the driver lands).
int encoder_main(int, char **) { return 0; }
