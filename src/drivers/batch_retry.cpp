#include "drivers/batch_retry.h"

#include <algorithm>
#include <cmath>
#include <numbers>

BatchRetry::BatchRetry(std::size_t rows_, Outcome const& batch, std::size_t statementRows_)
    : rows(rows_), statementRows(static_cast<double>(std::max<std::size_t>(1, statementRows_))) {
    noteRefusedPart(rows, batch);
}

BatchRetry::BatchRetry(std::size_t rows_, Prior const& prior_, std::size_t statementRows_)
    : rows(rows_), statementRows(static_cast<double>(std::max<std::size_t>(1, statementRows_))) {
    priorGap = std::max(1.0, prior_.gap);
    priorRun = prior_.run;
    rowsNamed = prior_.rowsNamed;
    sizeFromGaps();
}

BatchRetry::Prior BatchRetry::prior() const {
    // As within a batch, refusals met are taken for a cluster the rows after them do not share once
    // the rows stored since pass eight gaps.
    if (static_cast<double>(runSinceRefused()) > 8.0 * meanGap() || (refused == 0 && priorGap == 0)) return {};
    return {meanGap(), runSinceRefused(), rowsNamed};
}

std::size_t BatchRetry::size() const {
    if (passedEnd > at) return passedEnd - at;
    if (refusedEnd > at) {
        std::size_t const known = refusedEnd - at;
        // Inside a refused part: its first half, or less where the gaps met say the refused row is
        // likely nearer.
        return known == 1 ? 1 : std::max<std::size_t>(1, std::min(next, known / 2));
    }
    return std::max<std::size_t>(1, std::min(next, rows - at));
}

void BatchRetry::settle(Outcome const& outcome) {
    std::size_t const part = size();
    if (!outcome.stored && part > 1) {
        noteRefusedPart(part, outcome);
        return;
    }
    at += part;
    if (!outcome.stored) noteRefused(at - 1);
    bool const gapsKnown = refused > 0 || priorGap > 0;
    if (gapsKnown) sizeFromGaps();
    // Before the first refused row is found a stored part doubles the next one; so it does once
    // the rows stored since the last refused row pass eight mean gaps, where the refusals met
    // look like a cluster the rest of the batch does not share.
    if (outcome.stored && (!gapsKnown || static_cast<double>(runSinceRefused()) > 8.0 * meanGap()))
        next = std::max(next, 2 * part);
}

void BatchRetry::noteRefusedPart(std::size_t part, Outcome const& outcome) {
    // The server's word is a guide only: the refused row lies in the part whatever it said, and a
    // part sent again gets whatever outcome its rows get.
    std::size_t end = outcome.refusedEnd;
    std::size_t passed = outcome.passed;
    if (end == 0 || end > part || passed >= end) {
        end = part;
        passed = 0;
    }
    passedEnd = at + passed;
    refusedEnd = at + end;
    if (end - passed == 1 && part > 1) rowsNamed = true;
}

void BatchRetry::noteRefused(std::size_t row) {
    lastTwoRefused = refused > 0 && lastRefused + 1 == row;
    lastRefused = row;
    ++refused;
}

double BatchRetry::meanGap() const {
    if (refused == 0) return priorGap;
    return static_cast<double>(lastRefused + 1) / static_cast<double>(refused);
}

void BatchRetry::sizeFromGaps() {
    std::size_t const run = runSinceRefused();
    if (lastTwoRefused && run == 0) {
        next = 1;
        return;
    }
    // The clean rows between two refused ones, or the rows stored since the last where more.
    double const gap = std::max(meanGap() - 1.0, static_cast<double>(run));
    // Where the refused row is named, a part holding it costs no more than a part without one:
    // a part of about the gap. Where it is not, about half the parts should hold none.
    double const share = rowsNamed ? 1.0 : std::numbers::ln2;
    double const size = std::min(gap * share, std::sqrt(statementRows * gap));
    next = std::max<std::size_t>(1, static_cast<std::size_t>(size));
}
