// Redaction of the diagnose package: secrets planted in the logs and
// configuration of a node root come out masked and counted, and a bundle that
// still holds a known secret is refused by the script's check_secrets action.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "infra/json_util.h"
#include "tests/support/diagnostic_node.h"

namespace {

namespace fs = std::filesystem;
using chs_test::RunResult;
using DiagnosticRedactionTest = chs_test::DiagnosticNodeTest;

const char kClusterKey[] = "5f0c2a9e7b31d4c8a6e2f19b0d7c3a5e8f1b6d2c9a4e7f3b0c5d8a1e6f2b9c4d";

struct Planted {
    const char* file;    // below the cluster directory
    const char* text;    // appended to it
    const char* secret;  // must not leave the node
    const char* packed;  // the package file it lands in
    const char* kind;    // as redaction.txt counts it
};

const Planted kPlanted[] = {
    {"node0/var/log/chs/infocollector.log", "connect proxy_password=Px-9f2c7e41 retry\n", "Px-9f2c7e41",
     "log_infocollector.log.tail", "password"},
    {"node0/var/log/chs/infocollector.log", "GET https://svc:Url-7733aa@example.net/up done\n", "Url-7733aa",
     "log_infocollector.log.tail", "url_credentials"},
    {"node0/var/log/chs/infocollector.log", "header Authorization: Bearer eyJhbGciOi.Tok-55c1\n",
     "eyJhbGciOi.Tok-55c1", "log_infocollector.log.tail", "authorization"},
    {"node0/var/log/chs/infocollector.log",
     "loaded key material 5f0c2a9e7b31d4c8a6e2f19b0d7c3a5e8f1b6d2c9a4e7f3b0c5d8a1e6f2b9c4d\n", kClusterKey,
     "log_infocollector.log.tail", "cluster_key"},
    {"node0/var/log/chs/chs_peers.log",
     "-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEAu1SU1LfVLPHCozMxH2Mo\nPemBody0x1b2c3d\n-----END RSA "
     "PRIVATE KEY-----\n",
     "PemBody0x1b2c3d", "log_chs_peers.log.tail", "private_key_block"},
    {"node0/var/log/chs/chs_peers.log", "new session key: SK-0a1b2c3d4e\n", "SK-0a1b2c3d4e",
     "log_chs_peers.log.tail", "session_key"},
    {"node0/var/log/chs/chs_peers.log", "started: helper --password Cli-Pw-6060 --verbose\n", "Cli-Pw-6060",
     "log_chs_peers.log.tail", "password"},
    {"cluster.json", "{\"proxy\": {\"user\": \"relay\", \"password\": \"Cfg-Pw-31337\"},\n", "Cfg-Pw-31337",
     "config_cluster.json", "password"},
    {"cluster.json", " \"token\": \"Cfg-Tok-4242\"}\n", "Cfg-Tok-4242", "config_cluster.json", "token"},
    {"node0/VXA/conf/InfoCollector.txt", "secret = Plug-Sec-808\n", "Plug-Sec-808",
     "config_InfoCollector.txt", "secret"},
};

// Text next to the secrets that is no secret and must come through.
const char* const kInnocent[] = {"user=alice", "monkey=5", "retry_count=3", "https://example.net/open"};

std::string AllPackedText(const std::string& package) {
    std::string all;
    for (const auto& entry : fs::recursive_directory_iterator(package)) {
        if (entry.is_regular_file()) {
            all += chs_test::ReadText(entry.path().string());
        }
    }
    return all;
}

TEST_F(DiagnosticRedactionTest, PlantedSecretsComeOutMaskedAndCountedWithoutTheirValues) {
    chs_test::MakeDirs(root + "/VXA/conf/kmca");
    chs_test::WriteText(root + "/VXA/conf/kmca/cluster.key", std::string(kClusterKey) + "\n");
    std::map<std::string, std::string> files;
    std::map<std::string, int> expected;  // "<packed> <kind>" -> count
    for (const Planted& planted : kPlanted) {
        files[planted.file] += planted.text;
        ++expected[std::string(planted.packed) + " " + planted.kind];
    }
    files["node0/var/log/chs/infocollector.log"] += std::string("plain: ") + kInnocent[0] + " " +
                                                    kInnocent[1] + " " + kInnocent[2] + " GET " +
                                                    kInnocent[3] + "\n";
    for (const auto& [file, text] : files) {
        chs_test::WriteText(cluster + "/" + file, text);
    }

    std::string package = exportTree + "/CTE0.A";
    RunResult run = Run({"export_command", "10", "master", "current", package});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::string all = AllPackedText(package);
    for (const Planted& planted : kPlanted) {
        EXPECT_EQ(all.find(planted.secret), std::string::npos) << planted.secret << " left the node";
    }
    for (const char* innocent : kInnocent) {
        EXPECT_NE(chs_test::ReadText(package + "/log_infocollector.log.tail").find(innocent),
                  std::string::npos)
            << innocent << " was masked";
    }

    std::set<std::string> redaction = chs_test::Lines(chs_test::ReadText(package + "/redaction.txt"));
    int total = 0;
    for (const auto& [what, count] : expected) {
        EXPECT_TRUE(redaction.count(what + " " + std::to_string(count))) << what;
        total += count;
    }
    EXPECT_TRUE(redaction.count("total " + std::to_string(total)));
    Json::Value summary = JsonDeserialization(chs_test::ReadText(package + "/summary.json"));
    EXPECT_EQ(summary["redaction"]["total"].asInt(), total);
    EXPECT_EQ(summary["redaction"]["by_file"]["config_cluster.json"]["token"].asInt(), 1);
}

TEST_F(DiagnosticRedactionTest, CheckSecretsRefusesABundleThatHoldsAKnownSecretInANestedPackage) {
    chs_test::WriteText(root + "/var/log/chs/infocollector.log", "login password=Log-Pw-2718 ok\n");
    std::string package = exportTree + "/CTE0.A";
    ASSERT_EQ(Run({"export_command", "5", "master", "current", package}).exitCode, 0);
    // What slipped past the masking: a note, and a value across two of the
    // script's reads (the 512-byte look at the start, then 1 MiB at a time).
    chs_test::MakeDirs(package + "/extra");
    chs_test::WriteText(package + "/extra/notes.txt", "left behind: Bundle-Secret-6a6b\n");
    chs_test::WriteText(package + "/big.bin",
                        std::string(512 + 1024 * 1024 - 5, 'a') + "Edge-Secret-9911" + std::string(100, 'a'));
    ASSERT_EQ(Run({"export_node", "20", package, exportTree + "/nodes/CTE0.A.tgz"}).exitCode, 0);
    chs_test::WriteText(exportTree + "/nodes/running_data.txt", "running data\n");
    ASSERT_EQ(Run({"export_cluster", "20", exportTree + "/nodes", exportTree + "/bundle.tgz"}).exitCode, 0);

    struct Case {
        const char* what;
        std::string secrets;  // standard input
        int exitCode;
        const char* member;  // named in the refusal
    };
    const std::vector<Case> cases{
        {"clean", "Not-In-Bundle-1\nNor-This-2\n", 0, nullptr},
        {"masked before packing", "Log-Pw-2718\n", 0, nullptr},
        {"no secret given", "\n", 0, nullptr},
        {"nested", "Not-In-Bundle-1\r\nBundle-Secret-6a6b\n", 1,
         "bundle.tgz/CTE0.A.tgz/CTE0.A/extra/notes.txt"},
        {"across a read boundary", "Edge-Secret-9911", 1, "bundle.tgz/CTE0.A.tgz/CTE0.A/big.bin"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        std::string input = dir.Join("secrets" + std::to_string(i));
        chs_test::WriteText(input, c.secrets);
        RunResult run = RunWithInput({"check_secrets", exportTree + "/bundle.tgz"}, input);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_TRUE(run.out.empty()) << run.out;
        if (c.member != nullptr) {
            EXPECT_NE(run.err.find("refused"), std::string::npos) << run.err;
            EXPECT_NE(run.err.find(c.member), std::string::npos) << run.err;
            for (const std::string& secret : chs_test::Lines(c.secrets)) {
                EXPECT_EQ(run.err.find(secret.substr(0, secret.find('\r'))), std::string::npos)
                    << "value in " << run.err;
            }
        }
    }
    std::string input = dir.Join("secrets");
    chs_test::WriteText(input, "Bundle-Secret-6a6b\n");
    std::string outside = dir.Join("bundle.tgz");
    fs::copy_file(exportTree + "/bundle.tgz", outside);
    EXPECT_EQ(RunWithInput({"check_secrets", outside}, input).exitCode, 2) << "only below the export tree";
}

}  // namespace
