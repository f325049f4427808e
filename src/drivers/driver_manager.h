#pragma once
// The drivers of one run: source, CDM and, when configured, the Usagi and CSVMap directories.
class AbstractDatabase;
class Driver;
class ETL;
class ThreadManager;

class DriverManager {
public:
    // Makes the drivers through the driver factory. A failure is logged, the drivers made so far
    // are deleted (except for a failing source driver, which is the first), and the text is
    // thrown on.
    DriverManager(ETL const& etl, AbstractDatabase const& usagi, AbstractDatabase const& csvMap,
                  ThreadManager const& threads);
    ~DriverManager();
    DriverManager(DriverManager const&) = delete;
    DriverManager& operator=(DriverManager const&) = delete;

    Driver* getSourceDriver() const { return sourceDriver; }
    Driver* getCdmDriver() const { return cdmDriver; }
    // Null when that directory is not configured.
    Driver* getUsagiDriver() const { return usagiDriver; }
    Driver* getCSVMapDriver() const { return csvMapDriver; }

    // Prepares the CDM driver's vocabulary lookups.
    void prepareCdmDB();
    // Deletes every distinct driver once and clears the four pointers.
    void cleanAll();

private:
    Driver* sourceDriver = nullptr;
    Driver* cdmDriver = nullptr;
    Driver* usagiDriver = nullptr;
    Driver* csvMapDriver = nullptr;
};
