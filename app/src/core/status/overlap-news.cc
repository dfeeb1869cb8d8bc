#include "overlap-news.h"

namespace tarnwick {

std::vector<Overlap> OverlapTracker::update(const std::vector<Overlap>& overlaps) {
  std::map<std::pair<std::string, std::string>, Grade> current;
  std::vector<Overlap> fresh;
  for (const Overlap& overlap : overlaps) {
    Overlap news{overlap.path, {}, {}};
    for (std::size_t i = 0; i < overlap.teammates.size(); ++i) {
      const FileGrade grade = overlap.grade_of(i);
      auto pair = std::make_pair(overlap.path, overlap.teammates[i]);
      const auto before = previous_.find(pair);
      const bool is_news = before == previous_.end() || (grade.grade == Grade::kSameLines &&
                                                         before->second != Grade::kSameLines);
      if (is_news) {
        news.teammates.push_back(overlap.teammates[i]);
        news.grades.push_back(grade);
      }
      current.emplace(std::move(pair), grade.grade);
    }
    if (!news.teammates.empty()) fresh.push_back(std::move(news));
  }
  previous_ = std::move(current);
  return fresh;
}

std::vector<Overlap> worth_telling(const std::vector<Overlap>& fresh, bool same_file_too) {
  std::vector<Overlap> out;
  for (const Overlap& overlap : fresh) {
    Overlap kept{overlap.path, {}, {}};
    for (std::size_t i = 0; i < overlap.teammates.size(); ++i) {
      const FileGrade grade = overlap.grade_of(i);
      if (grade.grade != Grade::kSameLines && !same_file_too) continue;
      kept.teammates.push_back(overlap.teammates[i]);
      kept.grades.push_back(grade);
    }
    if (!kept.teammates.empty()) out.push_back(std::move(kept));
  }
  return out;
}

}  // namespace tarnwick
