#pragma once
// Which part of a refused batch the writer tries next, from what the tries so far told.
//
// A batch the server refused is written again in parts, in batch order, so that every row gets the
// outcome it would get on its own. A part the server stores is done. A refused part holds a
// refused row, which is looked for inside that part only, by halving it; a row tried alone gets its
// own outcome and message. Where the server names the refused row (a COPY's line, MariaDB's row
// number) or the statement that failed, the rows before it went through: they go again as one
// part, and only what follows the refused row is unknown.
//
// Where nothing is known, the next part is sized from the gaps between the refused rows met so far:
// about 0.7 of the clean rows between two refused ones, so that half the parts hold none (a whole
// gap where the server names the row: a part holding it costs no more), but no more than
// sqrt(s * gap) rows, where a statement costs about as much as sending s rows. Each row of a
// refused part is sent again, so where rows cost much next to a round trip the parts stay small.
// A run of stored rows longer than the gap counts as the gap. Right after two refused rows in a row
// the next part is a single row, so a run of refusals costs its rows one at a time.
//
// Before the first refused row is found the parts start at 16 rows and double while they are
// stored: the first refusal of a batch is usually near its start, and the whole batch is not sent
// again in halves. So they double again once the rows stored since the last refused row pass eight
// gaps: the refusals met were a cluster the rest of the batch does not share.
//
// A table whose last batch held refused rows sends the next batch in parts from the start, sized
// from the gap met there (`Prior`), rather than the whole batch to see it refused: a refused
// statement of many rows costs the server nearly as much as a stored one. The clean rows since the
// last refused one count on across batches: once they pass eight gaps the parts grow back as above,
// and the next batch is sent whole.
//
// No I/O here: the writer asks for the part, tries it and settles its outcome.
#include <cstddef>

class BatchRetry {
public:
    // What one try of a part told.
    struct Outcome {
        bool stored = false;
        // For a refused part: its rows [0, passed) went through before the refusal (they go again
        // as one part), and [passed, refusedEnd) holds the refused row. Without the server's word,
        // 0 and the part's size.
        std::size_t passed = 0;
        std::size_t refusedEnd = 0;

        static Outcome storedPart() { return {true, 0, 0}; }
        static Outcome refusedPart(std::size_t size) { return {false, 0, size}; }
        // Row `row` of the part is the refused one (the server named it, or it cannot be sent).
        static Outcome refusedRow(std::size_t row) { return {false, row, row + 1}; }
    };

    // What the table's last batches told: a refused row every `gap` rows (0: none), the rows stored
    // since the last refused one, and whether the server named them.
    struct Prior {
        double gap = 0;
        std::size_t run = 0;
        bool rowsNamed = false;
    };

    // Rows of a batch refused as a whole, with what that try told; a statement costs about as much
    // as sending `statementRows` rows.
    BatchRetry(std::size_t rows, Outcome const& batch, std::size_t statementRows = kStatementRows);
    // Rows of a batch not tried yet, of a table whose last batch held refused rows (`prior.gap` > 0).
    BatchRetry(std::size_t rows, Prior const& prior, std::size_t statementRows = kStatementRows);

    bool done() const { return at == rows; }
    // The next part: its first row and its size (1: the row goes alone).
    std::size_t from() const { return at; }
    std::size_t size() const;
    // The outcome of the part from() / size(); a part of one row is either stored or refused.
    void settle(Outcome const& outcome);

    // Rows tried alone and refused so far.
    std::size_t refusals() const { return refused; }
    // What the next batch of the table starts from, once this one is done: its rows per refused
    // row and the rows after its last; without refused rows, the prior it started from with its rows
    // added to the run, or none once that run passes eight gaps.
    Prior prior() const;

    // The first part where nothing is known yet.
    static constexpr std::size_t kFirstPart = 16;
    // A statement costs about as much as sending this many rows of a multi-row INSERT.
    static constexpr std::size_t kStatementRows = 16;

private:
    // A refused part of `part` rows from `at`: what its try told.
    void noteRefusedPart(std::size_t part, Outcome const& outcome);
    void noteRefused(std::size_t row);
    // Rows per refused row among those tried so far, and the rows since the last refused one.
    double meanGap() const;
    std::size_t runSinceRefused() const { return refused == 0 ? priorRun + at : at - lastRefused - 1; }
    // The size of the next part where nothing is known, from the gaps met so far.
    void sizeFromGaps();

    std::size_t const rows;
    double const statementRows;
    std::size_t at = 0;
    // [at, passedEnd): rows that went through in a refused try.
    std::size_t passedEnd = 0;
    // [.., refusedEnd): holds a refused row, when refusedEnd > at.
    std::size_t refusedEnd = 0;
    std::size_t next = kFirstPart;
    std::size_t refused = 0;
    std::size_t lastRefused = 0;
    bool lastTwoRefused = false;
    // A refused part came back with its refused row named.
    bool rowsNamed = false;
    // The gap the table's last batches met, and the rows they stored after it, until this batch
    // meets a refused row.
    double priorGap = 0;
    std::size_t priorRun = 0;
};
