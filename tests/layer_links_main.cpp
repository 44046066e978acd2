// The program each folder library is linked into whole, with only the
// libraries below it: a call from a folder to one above it is then an
// undefined symbol and the build fails. It runs nothing.
int main() { return 0; }
