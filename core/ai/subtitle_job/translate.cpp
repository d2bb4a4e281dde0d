// Translating subtitles with the language model, 40 numbered lines at a time.
#include <algorithm>

#include "core/ai/subtitle_job.hpp"
#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/base/text.hpp"
#include "core/model/config.hpp"
#include "core/queue/queue.hpp"

namespace subtitle {
namespace {

// Small enough for any model's context and answer, large enough to give it context.
constexpr std::size_t CHUNK = 40;

// The target language goes between the two halves. The number, tab and text form they describe
// must stay in step with the lines translate_with builds and with what parse_numbered reads.
constexpr std::string_view SYSTEM_HEAD = "You are a subtitle translator. Translate each subtitle line the user sends into ";
constexpr std::string_view SYSTEM_TAIL =
    ". Each line is in the form \"number<TAB>original text\". Reply in the same form, \"number<TAB>translation\", "
    "keeping the numbers and the number of lines unchanged. Don't merge or split lines, and don't output anything "
    "else.";

}  // namespace

// Both settings are checked before any request is made, and a value of blanks counts as unset.
std::vector<Cue> translate(const queue::Core& core, const std::vector<Cue>& cues, std::string_view target,
                           std::stop_token stop) {
    auto settings = core.settings();
    if (text::trim(settings.llm_base_url).empty())
        throw errors::Error(i18n::text("还没有设置 AI 模型，在设置里填一个 OpenAI 兼容的地址（本地 Ollama 也可以）"));
    if (text::trim(settings.llm_model).empty())
        throw errors::Error(i18n::text("还没有填 AI 模型的名字，在设置里填上（比如 deepseek-flash、qwen2.5）"));
    auto model = llm::Llm::from_settings(settings);
    return translate_with(*core.http(), *model, cues, target, stop);
}

// Returns one cue for each input cue, in the same order and with the same times. An error in any
// chunk leaves the function, and the chunks already translated are lost with it.
std::vector<Cue> translate_with(const http::Client& client, const llm::Llm& model, const std::vector<Cue>& cues,
                                std::string_view target, std::stop_token stop) {
    std::vector<Cue> out;
    out.reserve(cues.size());
    std::string system = std::string(SYSTEM_HEAD) + std::string(target) + std::string(SYSTEM_TAIL);
    for (std::size_t first = 0; first < cues.size(); first += CHUNK) {
        auto count = std::min(CHUNK, cues.size() - first);
        std::string lines;
        for (std::size_t i = 0; i < count; ++i) {
            lines += std::to_string(i + 1);
            lines += '\t';
            auto flat = cues[first + i].text;
            // A line break inside a cue would split it into two lines, the second without a
            // number.
            std::ranges::replace(flat, '\n', ' ');
            lines += flat;
            lines += '\n';
        }
        llm::Chat chat{system, {llm::Text{std::move(lines)}}, std::chrono::seconds(180), false, false};
        auto answers = parse_numbered(llm::chat(client, model, chat, stop).text);
        for (std::size_t i = 0; i < count; ++i) {
            const auto& cue = cues[first + i];
            // A number the model left out keeps its original text, and numbers outside 1 to count
            // are never looked up.
            auto found = answers.find(i + 1);
            out.push_back({cue.start, cue.end, found != answers.end() ? found->second : cue.text});
        }
    }
    return out;
}

}  // namespace subtitle
