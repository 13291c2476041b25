// The program of a layer check (cmake/OrvaleLayers.cmake): it is only
// linked, never run; the library linked whole into it is what is checked.
int main() {
    return 0;
}
