#include "log.hpp"
#include "texts.hpp"

int main() {
    plix::logf(plix::texts::listening, plix::texts::defaultListen);
    return 0;
}
