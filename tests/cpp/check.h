// A very small unit-test harness: TEST(name) registers a case, CHECK and
// CHECK_EQ record failures, main runs every case and reports.
#pragma once

#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace check {

// One registered test: the name is the TEST identifier as text and fn is its body.
struct Case {
    const char* name;
    std::function<void()> fn;
};

// A function-local static is built on first call, so Registrar objects running during static
// initialization, in any order, always find the vector ready.
inline std::vector<Case>& registry() {
    static std::vector<Case> cases;
    return cases;
}
// One count shared by every case; CHECK_MAIN compares it before and after a case to tell whether
// that case failed.
inline int& failures() {
    static int count = 0;
    return count;
}

// Each TEST defines a static Registrar, so its case is in registry() before main starts; within
// one file, cases run in the order they are written.
struct Registrar {
    Registrar(const char* name, std::function<void()> fn) { registry().push_back({name, std::move(fn)}); }
};

// Values with an operator<< are printed through it; anything else shows as "<value>", so CHECK_EQ
// still compiles for types that cannot be streamed.
template <class T>
std::string show(const T& value) {
    if constexpr (requires(std::ostream& os) { os << value; }) {
        std::ostringstream os;
        os << value;
        return os.str();
    } else {
        return "<value>";
    }
}

inline void fail(const char* file, int line, const std::string& what) {
    ++failures();
    std::fprintf(stderr, "%s:%d: FAILED %s\n", file, line, what.c_str());
}

}  // namespace check

// The extra level of expansion lets the argument expand before pasting, giving one
// registrar_<name> object per test.
#define CHECK_CONCAT2(a, b) a##b
#define CHECK_CONCAT(a, b) CHECK_CONCAT2(a, b)
// Declares the function, registers it, then starts its definition, so the braces written after
// TEST(name) become the body.
#define TEST(name)                                                                   \
    static void name();                                                              \
    static check::Registrar CHECK_CONCAT(registrar_, name)(#name, name);             \
    static void name()

#define CHECK(cond) \
    do { if (!(cond)) check::fail(__FILE__, __LINE__, #cond); } while (0)

// Each operand is evaluated once and bound to a reference, so an expression with side effects is
// not repeated when it is printed on failure.
#define CHECK_EQ(a, b)                                                                        \
    do {                                                                                      \
        const auto& check_a_ = (a);                                                           \
        const auto& check_b_ = (b);                                                           \
        if (!(check_a_ == check_b_))                                                          \
            check::fail(__FILE__, __LINE__,                                                   \
                        std::string(#a " == " #b ": ") + check::show(check_a_) + " vs " +     \
                            check::show(check_b_));                                           \
    } while (0)

// Exits with 1 if any check failed in any case, otherwise 0; each case is reported as ok or FAIL
// on stderr.
#define CHECK_MAIN                                                                   \
    int main() {                                                                     \
        for (auto& c : check::registry()) {                                          \
            const int before = check::failures();                                    \
            c.fn();                                                                  \
            std::fprintf(stderr, "%s %s\n", check::failures() == before ? "ok  " : "FAIL", c.name); \
        }                                                                            \
        return check::failures() == 0 ? 0 : 1;                                       \
    }
