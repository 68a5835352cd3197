#pragma once

#include "common/Expected.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct cmd_ln_s;

namespace nuvra {

// The files of one pocketsphinx model for Brazilian Portuguese. A model directory holds the acoustic model
// (in the directory itself or in a subdirectory up to two levels down: mdef, means, variances,
// transition_matrices, feat.params, and sendump or mixture_weights), one language model (*.lm, *.lm.bin,
// *.arpa, *.dmp) and one pronunciation dictionary (*.dict, *.dic); when several match, the first by name.
struct SphinxModel
{
    std::filesystem::path acousticModel;
    std::filesystem::path languageModel;
    std::filesystem::path dictionary;
    int sampleRate = 16000; // from feat.params' -samprate

    bool operator==(const SphinxModel &) const = default;
};

// Where a model is looked for, in order: $NUVRA_SPEECH_MODEL, $XDG_DATA_HOME/nuvra/speech/pt-br
// (XDG_DATA_HOME defaulting to ~/.local/share), /usr/local/share/pocketsphinx/model/pt-br,
// /usr/share/pocketsphinx/model/pt-br.
std::vector<std::filesystem::path> speechModelSearchPath();

// Cheap checks of a model directory, without loading anything: every file present, regular and not empty, the
// known headers in place. The error says what is missing, for diagnostics.
Expected<SphinxModel, std::string> inspectSphinxModel(const std::filesystem::path &directory);

// The first directory of the search path that passes inspectSphinxModel.
std::optional<SphinxModel> findSphinxModel(const std::vector<std::filesystem::path> &searchPath);

// -samprate in a feat.params file; 16000 when it is not given or cannot be read.
int sampleRateFromFeatParams(const std::filesystem::path &featParams);

// Whether the library loads the model and decodes with it without dying: the first time for a model, that is
// tried in a child process, because some damaged files make the library call exit() or crash. The verdict is
// kept for the process.
// Blocks for as long as loading takes (seconds): not for the GUI thread.
bool sphinxModelLoadsSafely(const SphinxModel &model);

// The decoder configuration for a model (null when the library refuses it); the caller frees it with
// cmd_ln_free_r.
cmd_ln_s *createSphinxConfig(const SphinxModel &model);

// Sends the library's messages nowhere; safe to call from any thread, acts once per process.
void silenceSphinxLogging();

} // namespace nuvra
