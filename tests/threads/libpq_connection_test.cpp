// A PostgreSQL connection string is read as libpq reads it, whatever its form: key=value pairs
// with quoted values that hold blanks, escaped quotes and backslashes, or a URI. The password in
// each of these forms stays masked in whatever is logged.
#include <gtest/gtest.h>
#include <unistd.h>

#include <libpq-fe.h>
#include <soci/soci.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.h"
#include "threads/session_pool.h"

namespace {

// Each case pairs an input with the URI libpq should receive. The converted string must parse to
// the same parameters as the input and as that URI. Text libpq cannot parse must come back
// unchanged, and any readable result must hold no blanks.
TEST(LibpqConnectionString, EveryFormReachesLibpqAsOneUriOfItsParameters) {
    const std::pair<std::string, std::string> cases[] = {
        {"host=h port=5 dbname=x user=u password=s3cret",
         "postgresql://?host=h&port=5&dbname=x&user=u&password=s3cret"},
        {"host=h password='pw with space'", "postgresql://?host=h&password=pw%20with%20space"},
        {"host=h password = 'pw with space'  user=u", "postgresql://?user=u&host=h&password=pw%20with%20space"},
        {"password='it\\'s a \\\\ pw' host=h", "postgresql://?host=h&password=it%27s%20a%20%5C%20pw"},
        {"options='-c search_path=a,b' host=h", "postgresql://?options=-c%20search_path%3Da%2Cb&host=h"},
        {"password=a&b=c%d host=h", "postgresql://?host=h&password=a%26b%3Dc%25d"},
        {"postgresql://u:pw%20x@h:5/db", "postgresql://?host=h&port=5&dbname=db&user=u&password=pw%20x"},
        {"postgres://h/db?password=a%27b&sslmode=disable",
         "postgresql://?host=h&dbname=db&password=a%27b&sslmode=disable"},
        {"", "postgresql://"},
        // What libpq cannot read goes on unchanged, so that libpq says why.
        {"host=h password='unterminated", "host=h password='unterminated"},
        {"host=h nosuchkey=1", "host=h nosuchkey=1"},
    };
    for (const auto& [given, sent] : cases) {
        // libpq's own order of its keys decides the order of the parameters: compare them as sets.
        auto parameters = [](const std::string& text) {
            std::map<std::string, std::string> out;
            char* error = nullptr;
            PQconninfoOption* options = PQconninfoParse(text.c_str(), &error);
            // Text libpq cannot parse becomes a one-entry map under "unreadable", so two such
            // texts compare equal only when identical. The error message is freed unread.
            if (options == nullptr) {
                PQfreemem(error);
                out["unreadable"] = text;
                return out;
            }
            // PQconninfoParse lists every keyword libpq knows, with a null val for those not
            // given. Only the given ones enter the map, so unset defaults never differ.
            for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o)
                if (o->val != nullptr) out[o->keyword] = o->val;
            PQconninfoFree(options);
            return out;
        };
        const std::string made = libpqConnectionString(given);
        EXPECT_EQ(parameters(made), parameters(given)) << given;
        EXPECT_EQ(parameters(made), parameters(sent)) << given;
        if (parameters(given).count("unreadable") != 0) {
            EXPECT_EQ(made, given);
        } else {
            // Nothing in it is a blank that a splitter at blanks could break.
            EXPECT_EQ(made.find_first_of(" \t\n"), std::string::npos) << made;
        }
    }
}

// Only a password's value turns into ***. Spacing, other keys and the URI's shape stay as written,
// so "password = 'pw with space'" keeps its blanks around the equals sign.
TEST(LibpqConnectionString, PasswordsStayMaskedInEveryForm) {
    const std::pair<const char*, const char*> cases[] = {
        {"host=h password='pw with space' user=u", "host=h password=*** user=u"},
        {"host=h password = 'pw with space'", "host=h password = ***"},
        {"password='it\\'s a \\\\ pw' host=h", "password=*** host=h"},
        {"password='ends in \\\\' user=u", "password=*** user=u"},
        {"host=h password=pw\\ with\\ space user=u", "host=h password=*** user=u"},
        {"sslpassword='key pass' host=h", "sslpassword=*** host=h"},
        {"postgresql://u:pw%20x@h:5/db", "postgresql://u:***@h:5/db"},
        {"postgresql://h/db?user=u&password=pw%20x&sslmode=disable", "postgresql://h/db?user=u&password=***&sslmode=disable"},
        {"postgresql://?host=h&password=it%27s%20a%20%5C%20pw", "postgresql://?host=h&password=***"},
    };
    for (const auto& [text, masked] : cases) EXPECT_EQ(maskConnectionSecrets(text), masked) << text;
}

// The test server with a role of its own whose password holds blanks, a quote and a backslash.
class RoleWithAnAwkwardPassword {
public:
    RoleWithAnAwkwardPassword(const std::string& base, std::string password_)
        : admin(openSociSession("postgresql", base)), password(std::move(password_)) {
        static int made = 0;
        // The pid and a counter that grows in this process keep the names of roles apart across
        // parallel test processes and within one run. The name goes into SQL unquoted, so it must
        // stay a plain identifier.
        role = "spaced_" + std::to_string(::getpid()) + "_" + std::to_string(made++);
        std::string literal = "'";
        for (char c : password) {
            literal += c;
            if (c == '\'') literal += c;
        }
        literal += "'";
        *admin << "CREATE ROLE " + role + " LOGIN PASSWORD " + literal;
        char* error = nullptr;
        // Only host, port and dbname of the admin connection are kept, so each form below reaches
        // the same server with the new role's own credentials. If base cannot be parsed, options
        // is null, the loop guard stops at once and place stays empty.
        PQconninfoOption* options = PQconninfoParse(base.c_str(), &error);
        for (const PQconninfoOption* o = options; o != nullptr && o->keyword != nullptr; ++o) {
            const std::string key = o->keyword;
            if (o->val != nullptr && (key == "host" || key == "port" || key == "dbname")) place[key] = o->val;
        }
        PQconninfoFree(options);
    }
    ~RoleWithAnAwkwardPassword() {
        // An exception escaping the destructor would end the program, so a failed drop is
        // swallowed and the role is left behind.
        try {
            *admin << "DROP ROLE IF EXISTS " + role;
        } catch (const std::exception&) {
        }
    }
    // at() throws std::out_of_range when the base connection string named no host (likewise port
    // and dbname below).
    std::string host() const { return place.at("host"); }
    std::string port() const { return place.at("port"); }
    std::string dbname() const { return place.at("dbname"); }

    std::unique_ptr<soci::session> admin;
    std::string password;
    std::string role;
    std::map<std::string, std::string> place;
};

// Every key=value and URI form of the same credentials must log in as the new role. A failure is
// recorded for its form alone, so the remaining forms still run.
TEST(LibpqConnectionString, ARoleWhosePasswordHoldsBlanksConnectsInEveryForm) {
    MORVANE_REQUIRE_SERVER("MORVANE_TEST_PG", base);
    RoleWithAnAwkwardPassword spaced(base, "pw with space");
    const std::string where = "host=" + spaced.host() + " port=" + spaced.port() + " dbname=" + spaced.dbname();
    const std::string uriPlace = spaced.host() + ":" + spaced.port() + "/" + spaced.dbname();
    const std::vector<std::string> forms = {
        where + " user=" + spaced.role + " password='pw with space'",
        where + " user=" + spaced.role + " password = 'pw with space'",
        "password='pw with space' user=" + spaced.role + " " + where,
        where + " user=" + spaced.role + " password=pw\\ with\\ space",
        "postgresql://" + spaced.role + ":pw%20with%20space@" + uriPlace,
        "postgresql://" + uriPlace + "?user=" + spaced.role + "&password=pw%20with%20space",
    };
    for (const std::string& form : forms) {
        // The trace shows the masked form, so a failure report never prints the password.
        SCOPED_TRACE(maskConnectionSecrets(form));
        try {
            auto session = openSociSession("postgresql", form);
            std::string user;
            *session << "select current_user", soci::into(user);
            EXPECT_EQ(user, spaced.role);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
    // A wrong password is refused, and its error does not show it.
    try {
        openSociSession("postgresql", where + " user=" + spaced.role + " password='not the password'");
        ADD_FAILURE() << "a wrong password connected";
    } catch (const std::exception& e) {
        // The refusal's message must not contain a fragment of the wrong password.
        EXPECT_EQ(std::string(e.what()).find("not the"), std::string::npos) << e.what();
    }
}

TEST(LibpqConnectionString, EscapedQuotesAndBackslashesInAQuotedPasswordConnect) {
    MORVANE_REQUIRE_SERVER("MORVANE_TEST_PG", base);
    RoleWithAnAwkwardPassword quoted(base, "it's a \\ pw");
    const std::string where = "host=" + quoted.host() + " port=" + quoted.port() + " dbname=" + quoted.dbname();
    auto session = openSociSession("postgresql", where + " user=" + quoted.role + " password='it\\'s a \\\\ pw'");
    std::string user;
    *session << "select current_user", soci::into(user);
    EXPECT_EQ(user, quoted.role);
}

}  // namespace
