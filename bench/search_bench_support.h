// What the local search benchmarks share: the generated words their rows are made of, and the
// p95 statistic of their repetitions.
#pragma once

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace quillo::bench {

// 5,000 random lower-case words of 3 to 10 letters, the same in every run.
inline const std::vector<std::string>& vocabulary() {
    static const std::vector<std::string> words = [] {
        std::vector<std::string> w;
        std::mt19937 rng(7);
        std::uniform_int_distribution<int> len(3, 10), letter(0, 25);
        for (int i = 0; i < 5'000; ++i) {
            std::string s;
            for (int n = len(rng); n > 0; --n) s += static_cast<char>('a' + letter(rng));
            w.push_back(s);
        }
        return w;
    }();
    return words;
}

inline double p95(const std::vector<double>& v) {
    std::vector<double> s = v;
    std::sort(s.begin(), s.end());
    return s[std::min(s.size() - 1, static_cast<std::size_t>(std::ceil(0.95 * s.size())) - 1)];
}

}  // namespace quillo::bench
