// The chat-template interpreter on the largest inputs that a hostile template brings, each ending
// at its limit (a macro that calls itself twice per level, tojson at every leaf, a string doubled
// to the memory bound, 8 MB of macro output joined 200 times, a list nested 300,000 deep), and a
// Qwen-style template on a 100,000-character transcript message, the ordinary case.
#include "SesviraKit/core/SesviraError.h"
#include "SesviraKit/inference/tokenizer/ChatTemplate.h"

#include <QJsonArray>
#include <QJsonObject>
#include <benchmark/benchmark.h>

using namespace SesviraKit;

namespace {

const char* const names[] = {"macro calling itself twice per level",
                             "tojson at every leaf",
                             "string doubled to the memory bound",
                             "8 MB of macro output joined 200 times",
                             "list nested 300,000 deep",
                             "Qwen-style turn with a 100,000-character message"};

QString source(int which) {
    switch (which) {
    case 0:
        return QStringLiteral(
            "{% macro f(n) %}{% if n > 0 %}{{ f(n - 1) }}{{ f(n - 1) }}{% endif %}{% endmacro %}"
            "{{ f(40) }}");
    case 1:
        return QStringLiteral("{% macro f(n) %}{% if n > 0 %}{{ f(n - 1) ~ f(n - 1) }}{% else %}"
                              "{{ messages|tojson|length }}{% endif %}{% endmacro %}{{ f(40) }}");
    case 2:
        return QStringLiteral(
            "{% set ns = namespace(s='x') %}{% for i in range(40) %}{% set ns.s = ns.s ~ ns.s %}"
            "{% endfor %}");
    case 3:
        return QStringLiteral("{% macro big() %}{% for i in range(80000) %}") +
               QString(100, QLatin1Char('x')) +
               QStringLiteral(
                   "{% endfor %}{% endmacro %}{% set b = big() %}{% set ns = namespace(l=[]) %}"
                   "{% for i in range(200) %}{% set ns.l = ns.l + [b] %}{% endfor %}{{ ns.l|join }}");
    case 4:
        return QStringLiteral(
            "{% set ns = namespace(l=[]) %}{% for i in range(300000) %}{% set ns.l = [ns.l] %}"
            "{% endfor %}{{ ns.l }}");
    default:
        return QStringLiteral(
            "{%- for message in messages %}{%- if message.role == 'system' %}<|im_start|>system\n"
            "{{ message.content | trim }}<|im_end|>\n{%- else %}<|im_start|>{{ message.role }}\n"
            "{%- set content = message.content.split('</think>')[-1].lstrip('\\n') %}{{ content "
            "}}<|im_end|>\n"
            "{%- endif %}{%- endfor %}{%- if add_generation_prompt %}<|im_start|>assistant\n"
            "{%- if enable_thinking is defined and enable_thinking is false %}<think>\n\n</think>\n\n"
            "{%- endif %}{%- endif %}");
    }
}

void render(benchmark::State& state) {
    const int which = int(state.range(0));
    state.SetLabel(names[which]);
    const ChatTemplate chatTemplate(source(which));
    const QJsonObject context{
        {"messages",
         QJsonArray{QJsonObject{{"role", "system"}, {"content", "Du fasst zusammen."}},
                    QJsonObject{{"role", "user"}, {"content", QString(100000, QLatin1Char('w'))}}}},
        {"add_generation_prompt", true},
        {"enable_thinking", false}};
    for (auto _ : state) {
        try {
            benchmark::DoNotOptimize(chatTemplate.render(context));
        } catch (const SesviraError&) {
            // The limit that ends the hostile ones.
        }
    }
}
BENCHMARK(render)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
