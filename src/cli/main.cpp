// Entry point of the quorvel-loader command line.
int main() { return 0; }
