/*
 * Picks the overlaps to notify about by comparing each cycle's pairs with what was told before.
 */
#include "overlap-news.h"

namespace tarnwick {

std::vector<Overlap> OverlapTracker::update(const std::vector<Overlap>& overlaps,
                                            bool same_file_too) {
  std::map<std::pair<std::string, std::string>, bool> current;
  std::vector<Overlap> fresh;
  for (const Overlap& overlap : overlaps) {
    Overlap news{overlap.path, {}, {}};
    for (std::size_t i = 0; i < overlap.teammates.size(); ++i) {
      const FileGrade grade = overlap.grade_of(i);
      auto pair = std::make_pair(overlap.path, overlap.teammates[i]);
      const auto before = told_.find(pair);
      bool told = before != told_.end() && before->second;
      if (!told && (grade.grade == Grade::kSameLines || same_file_too)) {
        told = true;
        news.teammates.push_back(overlap.teammates[i]);
        news.grades.push_back(grade);
      }
      current.emplace(std::move(pair), told);
    }
    if (!news.teammates.empty()) fresh.push_back(std::move(news));
  }
  // Pairs missing from this cycle are dropped here, which ends their episode. A pair going same
  // file, same lines, same lines, gone, same lines is news in the second and fifth cycles when
  // same_file_too is false.
  told_ = std::move(current);
  return fresh;
}

}  // namespace tarnwick
