// The source the benchmarks' shared precompiled header is built with; it holds nothing itself.
