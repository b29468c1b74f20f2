// Linked with every object of one subsystem library and nothing but the libraries it declares
// (CMakeLists.txt): building it checks that the subsystem uses no layer above it.
int main() {
    return 0;
}
