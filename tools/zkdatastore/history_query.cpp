/*
 * Checks a history request, reduces its items to distinct archive names, then reads each item's
 * rows from the store in turn into one answer. Every check on the request runs before any read, so
 * a malformed request never touches the store. The row limit applies to the whole answer, not to
 * each item, and passing it discards everything read so far in favour of a TooLarge refusal.
 */
#include "tools/zkdatastore/history_query.h"

#include <set>

#include "tools/zkdatastore/command_line.h"

namespace zk {

// The switch names all three outcomes; "?" comes back only for a value outside them, such as an
// integer cast to the enum.
const char* HistoryOutcomeName(HistoryAnswer::Outcome outcome) {
    switch (outcome) {
    case HistoryAnswer::Outcome::Done: return "Done";
    case HistoryAnswer::Outcome::InvalidRequest: return "InvalidRequest";
    case HistoryAnswer::Outcome::TooLarge: return "TooLarge";
    }
    return "?";
}

namespace {

HistoryAnswer Refused(HistoryAnswer::Outcome outcome, std::string error) {
    HistoryAnswer a;
    a.outcome = outcome;
    a.error = std::move(error);
    return a;
}

// Callers pass a non-empty list. For example, three items A, B and C give "A and 2 other items",
// and two give "A and 1 other item".
std::string Names(const std::vector<std::string>& items) {
    if (items.size() == 1) return items.front();
    return items.front() + " and " + std::to_string(items.size() - 1) + (items.size() == 2 ? " other item" : " other items");
}

} // namespace

HistoryAnswer ReadHistory(IArchiveStore& store, const HistoryRequest& request) {
    using Outcome = HistoryAnswer::Outcome;
    if (request.items.empty()) return Refused(Outcome::InvalidRequest, "no item asked for");
    if (request.items.size() > kHistoryItemLimit)
        return Refused(Outcome::InvalidRequest, std::to_string(request.items.size()) + " items asked for; at most " +
                                                    std::to_string(kHistoryItemLimit) + " in one request");
    if (request.fromMs > request.toMs) return Refused(Outcome::InvalidRequest, "the start of the range is later than its end");
    // A maxPoints of 0 is refused along with one above kHistoryPointLimit, so every accepted
    // request can hold at least one row.
    if (request.maxPoints == 0 || request.maxPoints > kHistoryPointLimit)
        return Refused(Outcome::InvalidRequest, "at most " + std::to_string(kHistoryPointLimit) +
                                                    " values in one answer (" + std::to_string(request.maxPoints) + " asked for)");
    // Each item once, in the order asked for; names compare without regard to case.
    std::vector<std::string> items;
    std::set<std::string> seen;
    for (const std::string& item : request.items) {
        if (item.empty()) return Refused(Outcome::InvalidRequest, "an empty item name");
        // Duplicates are found on the name ArchiveItemName returns, so two spellings that give the
        // same name are read once, at the place of the first.
        std::string name = ArchiveItemName(item);
        if (seen.insert(name).second) items.push_back(std::move(name));
    }
    HistoryAnswer answer;
    bool over = false;
    for (const std::string& item : items) {
        // The size check runs before the push, so the callback returns false only at the first row
        // beyond the limit. For example, with maxPoints 3, item A with 2 rows and item B with 2
        // rows, A adds 2, B adds 1, and B's second row sets `over`.
        store.Query({item, request.fromMs, request.toMs}, [&](const ArchiveRow& r) {
            if (answer.rows.size() >= request.maxPoints) {
                over = true;
                return false;
            }
            answer.rows.push_back(r);
            return true;
        });
        // Nothing read so far is returned: a refused answer has no rows.
        if (over) {
            return Refused(Outcome::TooLarge,
                           "the history of " + Names(items) + " from " + FormatUserTime(request.fromMs) + " to " +
                               FormatUserTime(request.toMs) + " holds more than " + std::to_string(request.maxPoints) +
                               " values; ask for a shorter range or fewer items");
        }
    }
    // A range with no rows for any item is still Done, with an empty list.
    return answer;
}

} // namespace zk
