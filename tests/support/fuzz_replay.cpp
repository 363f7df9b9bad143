// Replays the saved inputs of a fuzz target through its entry point, so that
// a plain ctest catches a regression on an input the fuzzer once found (a
// broken invariant aborts, as under the fuzzer). Usage: PROGRAM DIR...
#include <pthread.h>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

struct replayJob {
    int argc;
    char** argv;
    std::size_t replayed = 0;
};

void* replayAll(void* arg) {
    auto& job = *static_cast<replayJob*>(arg);
    int argc = job.argc;
    char** argv = job.argv;
    std::size_t& replayed = job.replayed;
    for (int i = 1; i < argc; ++i) {
        std::vector<std::filesystem::path> inputs;
        for (const auto& entry : std::filesystem::directory_iterator(argv[i]))
            if (entry.is_regular_file()) inputs.push_back(entry.path());
        std::sort(inputs.begin(), inputs.end());
        for (const auto& path : inputs) {
            std::ifstream in(path, std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), {});
            LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
            ++replayed;
        }
    }
    return nullptr;
}

}  // namespace

// The inputs run on a thread with a large stack: the targets' checkers are
// recursive, and a sanitizer build's frames are larger than the fuzzer's.
int main(int argc, char** argv) {
    replayJob job{argc, argv};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, std::size_t(512) << 20);
    pthread_t thread;
    if (pthread_create(&thread, &attr, replayAll, &job) != 0) return 2;
    pthread_join(thread, nullptr);
    std::printf("replayed %zu inputs\n", job.replayed);
    return job.replayed > 0 ? 0 : 1;  // an empty corpus is a mistake of the set-up
}
