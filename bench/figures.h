// The figures of the benchmark, each printed as one or more lines
// "bench: NAME: project VALUE UNIT, baseline VALUE UNIT, ratio X", followed
// by its goal and by checks that the fake app is not what limits it.
// Project and baseline runs alternate, each in a fresh process, so that
// only ratios from one run are compared.
#pragma once

namespace bench {

struct FigureRunner {
    const char* name;
    void (*run)();
};

// download, roundtrip, dropbox, wakeups, memory, calls, queue, idle: in this
// order.
extern const FigureRunner kFigures[];
extern const int kFigureCount;

}  // namespace bench
