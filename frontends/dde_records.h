#pragma once
// The client's side of record advise: the arrays of an AdviseRecords signal or of a
// RequestAllRecords answer read back into records, one reader for every client of ours.
#include <QList>
#include <QString>
#include <QVariant>

#include <optional>
#include <vector>

namespace zk {

struct TDdeRecord {
    QString item;
    QString value;
    qint64 sourceMs = 0;   // measured, milliseconds since 1970-01-01 UTC
    qint64 serverMs = 0;   // stored by the server
    QString quality;       // by name: "good", "uncertain_last_usable", ...
};

// The records from argument `first` on (1 for the signal, whose first argument is the
// topic; 0 for the answer). None when the arrays are missing or of different lengths: a
// malformed message is dropped whole, never half-read.
std::optional<std::vector<TDdeRecord>> ReadDdeRecords(const QList<QVariant>& args, int first);

} // namespace zk
