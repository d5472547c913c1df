#pragma once

#include "support/HttpTestServer.h"

#include <QByteArray>

// Replies as whisper.cpp's whisper-server and llama.cpp's llama-server send them, for test servers
// that stand in for them (taken from the servers' sources: whisper.cpp examples/server/server.cpp,
// llama.cpp tools/server, format_error_response).
namespace SesviraTest::ServerReplies {

// whisper-server answers every path it does not serve with a plain-text 404.
inline HttpTestServer::Response whisperNotFound(const QByteArray& path) {
    HttpTestServer::Response response;
    response.status = 404;
    response.headers = {{"Content-Type", "text/plain"}};
    response.body = "File Not Found (" + path + ")";
    return response;
}

// whisper-server without "--convert" cannot decode m4a.
inline const QByteArray whisperUnreadableAudio = R"({"error":"failed to read audio data"})";

// llama-server's /v1/models while one model is loaded.
inline const QByteArray llamaModels =
    R"({"models":[{"name":"qwen2.5-7b-instruct-q4_k_m.gguf","model":"qwen2.5-7b-instruct-q4_k_m.gguf"}],)"
    R"("object":"list","data":[{"id":"qwen2.5-7b-instruct-q4_k_m.gguf","object":"model","created":1760000000,)"
    R"("owned_by":"llamacpp","meta":{"n_ctx_train":32768}}]})";

// llama-server's /v1/audio/transcriptions with a model that has no audio encoder (status 501).
inline const QByteArray llamaNoAudio =
    R"({"error":{"code":501,"message":"The current model does not support audio input.","type":"not_supported_error"}})";

// llama-server's refusal of a prompt longer than its context (status 400).
inline QByteArray llamaContextExceeded(int promptTokens, int contextSize) {
    return QByteArray(R"({"error":{"code":400,"message":"request ()") + QByteArray::number(promptTokens) +
           R"( tokens) exceeds the available context size ()" + QByteArray::number(contextSize) +
           R"( tokens), try increasing it","type":"exceed_context_size_error","n_prompt_tokens":)" +
           QByteArray::number(promptTokens) + R"(,"n_ctx":)" + QByteArray::number(contextSize) + "}}";
}

// OpenAI's refusal of the same (status 400).
inline QByteArray openAIContextExceeded(int promptTokens, int contextSize) {
    return R"({"error":{"message":"This model's maximum context length is )" +
           QByteArray::number(contextSize) + R"( tokens. However, your messages resulted in )" +
           QByteArray::number(promptTokens) +
           R"( tokens. Please reduce the length of the messages.","type":"invalid_request_error",)"
           R"("param":"messages","code":"context_length_exceeded"}})";
}

// A chat completion answer.
inline QByteArray chatAnswer(const QByteArray& text) {
    return R"({"choices":[{"index":0,"message":{"role":"assistant","content":")" + text +
           R"("},"finish_reason":"stop"}],"object":"chat.completion"})";
}

// whisper-server as the help describes it ("--convert --inference-path /v1/audio/transcriptions",
// address ".../v1"): it transcribes every upload as `text` and serves nothing else.
inline HttpTestServer::Response whisperServer(const HttpTestServer::Request& request,
                                              const QByteArray& text = "Guten Tag.") {
    if (request.method == "POST" && request.path == "/v1/audio/transcriptions") {
        if (request.body.contains("verbose_json")) {
            return HttpTestServer::json(
                R"({"task":"transcribe","language":"german","duration":1.0,"text":")" + text +
                R"(","segments":[{"id":0,"text":")" + text +
                R"(","start":0.0,"end":1.0,"no_speech_prob":0.01}]})");
        }
        return HttpTestServer::json(R"({"text":")" + text + R"("})");
    }
    return whisperNotFound(request.path);
}

// llama-server with a chat model and no audio encoder: lists its model, chats, refuses audio.
inline HttpTestServer::Response llamaServer(const HttpTestServer::Request& request,
                                            const QByteArray& answer = "OK") {
    if (request.method == "GET" && request.path == "/v1/models") {
        return HttpTestServer::json(llamaModels);
    }
    if (request.method == "POST" && request.path == "/v1/audio/transcriptions") {
        return HttpTestServer::json(llamaNoAudio, 501);
    }
    if (request.method == "POST" && request.path == "/v1/chat/completions") {
        return HttpTestServer::json(chatAnswer(answer));
    }
    return HttpTestServer::json(
        R"({"error":{"code":404,"message":"File Not Found","type":"not_found_error"}})", 404);
}

} // namespace SesviraTest::ServerReplies
