#include "lifecycle.h"

int main(int argc, char** argv) {
    return tessvold_main(argc, argv);
}
