// Links every object of the dense reference and nothing of the program
// (the standard library, LAPACK and BLAS aside): a reference that called
// into the program would not link, and the build stops there.
int main() { return 0; }
