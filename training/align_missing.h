// Completes TMalign's table between the protein chains of a library: aligns
// every ordered pair that neither the table nor the cache holds (its
// template long enough to reach the table's TM-score, see table_min_tm) and
// appends the rows to the cache, which lives outside the library and is
// reused by every later run. A run stopped at any point loses at most the
// pairs under way.
#pragma once
#include <set>
#include <string>

// Aligns the missing pairs of LIBDIR's chains (but those of the entries
// left out) on jobs threads into cache, saying on standard error how many;
// false, with the reason said there too, when the table or the cache cannot
// be read or the cache not written. A failed alignment is a row marked
// failed, not a failure of the run.
bool align_missing_pairs(const std::string& libdir, const std::string& table, const std::string& cache, int jobs,
                         const std::set<std::string>& left_out = {});
