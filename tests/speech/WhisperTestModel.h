#pragma once

#include <QString>

#include <filesystem>
#include <optional>

namespace nuvra::test {

// The folder of a model in the hub's cache (HF_HUB_CACHE, HF_HOME/hub or ~/.cache/huggingface/hub), where the
// test command fetched it, or NUVRA_TEST_MODEL_<NAME> when set. Nothing when it is not there.
std::optional<std::filesystem::path> hubModelFolder(const QString &repository);

// Why a test that needs the model cannot run, for QSKIP; under CI (CI set) a missing model fails instead, so
// a broken fetch cannot pass as skipped tests.
QString missingModelMessage(const QString &repository);
bool missingModelFails();

} // namespace nuvra::test

// Finds the model or ends the test: skipped on a developer's machine without it, failed under CI.
#define NUVRA_REQUIRE_MODEL(variable, repository)                                                            \
    const auto variable##Found = nuvra::test::hubModelFolder(QStringLiteral(repository));                    \
    if (!variable##Found) {                                                                                  \
        if (nuvra::test::missingModelFails())                                                                \
            QFAIL(qPrintable(nuvra::test::missingModelMessage(QStringLiteral(repository))));                 \
        QSKIP(qPrintable(nuvra::test::missingModelMessage(QStringLiteral(repository))));                     \
    }                                                                                                        \
    const std::filesystem::path variable = *variable##Found
