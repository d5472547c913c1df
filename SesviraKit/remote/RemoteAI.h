#pragma once

#include "SesviraKit/core/CancelToken.h"
#include "SesviraKit/core/Outcome.h"
#include "SesviraKit/library/TranscriptSegment.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QNetworkRequest>
#include <QObject>
#include <QPair>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <exception>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <variant>
#include <vector>

class QNetworkAccessManager;
class QTimer;

namespace SesviraKit {

// Client of the optional external OpenAI-compatible server: its settings (switch, address, model
// names, API key in the Secret Service), the model list, chat completions and audio transcription.
// Lives on the main thread; every completion is called there, never before the call returns.
class RemoteAI : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool enabled READ enabled WRITE setEnabled NOTIFY enabledChanged)
    Q_PROPERTY(QString baseURL READ baseURL WRITE setBaseURL NOTIFY baseURLChanged)
    Q_PROPERTY(QString chatModel READ chatModel WRITE setChatModel NOTIFY chatModelChanged)
    Q_PROPERTY(QString transcriptionModel READ transcriptionModel WRITE setTranscriptionModel NOTIFY
                   transcriptionModelChanged)
    Q_PROPERTY(QString apiKey READ apiKey WRITE setApiKey NOTIFY apiKeyChanged)
    Q_PROPERTY(QString serverHost READ serverHostText NOTIFY baseURLChanged)
    Q_PROPERTY(bool canTranscribe READ canTranscribe NOTIFY readinessChanged)
    Q_PROPERTY(bool canChat READ canChat NOTIFY readinessChanged)
    Q_PROPERTY(QString keychainError READ keychainError NOTIFY keychainErrorChanged)

public:
    // The server's error: it answered with a status outside 200..299, or no answer came.
    class RemoteError : public std::exception {
    public:
        struct Status {
            int code = 0;
            QString message;
            // The kind the server names ("type" or a text "code" of its error object), and the
            // tokens its context holds when it refused a request for its length.
            QString type;
            std::optional<int> contextSize;
            bool contextExceeded = false;
        };
        struct Unreachable {
            QString message;
            // No complete answer within the deadline: the server may well be there, only slow.
            bool slow = false;
            int seconds = 0;
        };
        static RemoteError status(int code, const QString& message) {
            return RemoteError(Status{code, message});
        }
        static RemoteError status(Status status) { return RemoteError(std::move(status)); }
        static RemoteError unreachable(const QString& message) { return RemoteError(Unreachable{message}); }
        static RemoteError tooSlow(int seconds) { return RemoteError(Unreachable{QString(), true, seconds}); }

        const Status* statusPayload() const { return std::get_if<Status>(&payload_); }
        const Unreachable* unreachablePayload() const { return std::get_if<Unreachable>(&payload_); }
        // The server refused the request because it does not fit the model's context.
        bool isContextExceeded() const { return statusPayload() && statusPayload()->contextExceeded; }
        // Whether `error` is a RemoteError with this status code.
        static bool hasStatus(const std::exception_ptr& error, std::initializer_list<int> codes);
        // A copy of the RemoteError `error` holds; nothing for any other failure.
        static std::optional<RemoteError> from(const std::exception_ptr& error);
        QString errorDescription() const;
        const char* what() const noexcept override { return what_.c_str(); }

    private:
        explicit RemoteError(std::variant<Status, Unreachable> payload);
        std::variant<Status, Unreachable> payload_;
        std::string what_;
    };

    // One timed piece of text of an uploaded part, in seconds from the part's start.
    struct Piece {
        double start = 0;
        double end = 0;
        QString text;
        bool operator==(const Piece&) const = default;
    };

    // One part file cut from a track: start and duration in seconds on the track.
    struct Part {
        QString path;
        double start = 0;
        double duration = 0;
    };

    using Field = QPair<QString, QString>;

    static constexpr const char* keychainServiceName = "com.kestrova.sesvira.remote-ai";
    // Settings keys of what was learned about the server (JSON text).
    static constexpr const char* transcriptionAbilityKey = "remoteTranscriptionAbility";
    static constexpr const char* chatAbilityKey = "remoteChatAbility";
    static constexpr qint64 replyLimit = 10 * 1024 * 1024;
    static constexpr qint64 transcriptionReplyLimit = 50 * 1024 * 1024;

    // Reads the settings and the stored key. The program uses shared(); tests make their own
    // instances, with a keyring service of their own so that parallel test processes stay apart.
    explicit RemoteAI(QObject* parent = nullptr,
                      const QString& keychainService = QString::fromLatin1(keychainServiceName));
    ~RemoteAI() override;

    static RemoteAI& shared();

    bool enabled() const { return enabled_; }
    QString baseURL() const { return baseURL_; }
    QString chatModel() const { return chatModel_; }
    QString transcriptionModel() const { return transcriptionModel_; }
    QString apiKey() const { return apiKey_; }
    void setEnabled(bool value);
    void setBaseURL(const QString& value);
    void setChatModel(const QString& value);
    void setTranscriptionModel(const QString& value);
    void setApiKey(const QString& value);

    // The last failure to store the key in the keyring ("" after a successful write).
    QString keychainError() const { return keychainError_; }
    // True while a key write to the keyring is still running.
    bool isSavingKey() const { return keyJobRunning_; }
    // True until the keyring has answered the read made at creation (it may answer late, after an
    // unlock prompt). Creation does not wait for it; requests sent before it answers wait for it, at
    // most keyWaitLimitMs after creation, then go without a key.
    bool isReadingKey() const { return !keyRead_; }
    // A key is stored, but the keyring is locked (its unlock prompt was cancelled): the key is not
    // known. The next request asks the keyring again; while it stays locked requests fail with
    // keyringLockedText() instead of going without the key.
    bool isKeyLocked() const { return keyLocked_; }
    // Reads the stored key again now; a locked keyring asks for its password once more.
    void askKeyringAgain();
    static QString keyringLockedText();
    static constexpr int keyWaitLimitMs = 30000;
    // Ends the requests' wait for the keyring this many milliseconds from now instead; for tests.
    void setKeyWaitLimit(int milliseconds);

    // The usable server address a typed text denotes: trimmed, trailing slashes removed, http or
    // https with a host; nothing otherwise.
    static std::optional<QUrl> normalizedBaseURL(const QString& text);
    // Why requests to `url` are refused: plain http is only for hosts of the own network. A host
    // name is decided by the addresses it resolves to (`addresses`; none when it does not resolve);
    // without them only a literal address is decided here, a name waits for the request.
    static std::optional<QString> transportRefusal(const QUrl& url,
                                                   const std::optional<QList<QHostAddress>>& addresses = {});
    // Loopback, private (10/8, 172.16/12, 192.168/16, fc00::/7), link-local or shared (100.64/10).
    static bool isOwnNetworkAddress(const QHostAddress& address);

    // Looks up a host name's addresses and hands them over on the main thread (none when the name
    // does not resolve). Every plain-http request asks anew, since a name can change its address.
    using Resolver = std::function<void(const QString& host, std::function<void(QList<QHostAddress>)> done)>;
    // Replaces the system's name lookup; for tests.
    void setResolver(Resolver resolver) { resolver_ = std::move(resolver); }

    std::optional<QUrl> serverURL() const { return normalizedBaseURL(baseURL_); }
    std::optional<QString> serverHost() const;
    QString serverHostText() const { return serverHost().value_or(QString()); }
    // Also false once the server was found unable to transcribe (or to chat) at this address with
    // this model name.
    bool canTranscribe() const;
    bool canChat() const;

    // What the server at the current address does with the current model names, as the connection
    // check or a transcription found it; unknown until then, and again after the address or the
    // model name changes. Kept across runs.
    enum class Ability { unknown, yes, no };
    Ability transcriptionAbility() const;
    Ability chatAbility() const;
    // Why the server cannot transcribe (German, with the server's words), once it was found so.
    QString transcriptionRefusal() const;
    // Why the server cannot chat (German, with the server's words), once it was found so.
    QString chatRefusal() const;
    // Records what the server was found to do with the current address and model name.
    void learnTranscription(Ability ability, const QString& reason = QString());
    void learnChat(Ability ability, const QString& reason = QString());

    // The result of the connection check.
    struct ServerCheck {
        // Set when the check could not talk to the server at all (no usable address, unreachable,
        // key refused): nothing below was found.
        std::optional<QString> failure;
        // The model ids the server offers; absent when it lists none (whisper.cpp has no list).
        std::optional<QStringList> models;
        QString modelsNote; // why there is no list
        Ability transcription = Ability::unknown;
        QString transcriptionText; // why not, or what the probe could not tell
        QString transcriptionProbeModel;
        Ability chat = Ability::unknown;
        QString chatText;
        QString chatProbeModel;
    };
    // Lists the models, then asks the server for a transcription of half a second of silence and
    // for a one-word chat answer, and learns from the answers. A server that transcribes but lists
    // no models is fine for transcription. The probes use the configured model names, else the
    // first listed one (else "whisper-1" for the transcription; no chat probe without a name).
    // The whole check ends after checkLimitMs at the latest; what did not answer by then is "too
    // slow". A cancelled `token` ends it at once.
    void checkServer(std::function<void(ServerCheck)> done, CancelToken token = {});
    static constexpr int checkLimitMs = 30000;
    // Shortens the check's limit; for tests.
    void setCheckLimit(int milliseconds) { checkLimitMs_ = milliseconds; }
    // "Der Server antwortet zu langsam …" for no answer within `seconds`.
    static QString tooSlowText(int seconds);
    // The German text for a server that refused a transcription with 404, 405 or 501.
    static QString cannotTranscribeText(const RemoteError& error);
    // The German text for a server that refused a chat completion with 404, 405 or 501.
    static QString cannotChatText(const RemoteError& error);
    // The German text for a 400 to an upload: the server could not read the m4a part.
    static QString unreadableAudioText(const QString& serverMessage);
    // A status that says the server has no such endpoint or cannot do what it was asked.
    static bool isRefusedAbility(const std::exception_ptr& error);

    // A request for `path` below the server address, with the bearer key when one is set. Throws
    // SesviraError when there is no usable (or no allowed) address. The timeout is a deadline
    // for the whole exchange, however slowly bytes keep coming.
    QNetworkRequest makeRequest(const QString& path, double timeoutSeconds) const;

    // Shortens every request's deadline to at most this (0: the requests' own); for tests.
    void setDeadlineLimit(int milliseconds) { deadlineLimitMs_ = milliseconds; }

    // Sends the request and hands over the body of a complete 2xx reply; RemoteError otherwise
    // (also for a reply that breaks off), CancellationError when `token` is cancelled. Replies
    // beyond `maxBytes` fail. Same-origin redirects are followed up to ten times. A POST reaches
    // the server at most once: when the connection drops before the answer it fails rather than
    // being sent again. Texts taken from the server's reply never hold the key the request carried.
    // Bytes of the request body sent so far, and their total; on the main thread.
    using UploadProgress = std::function<void(qint64 sent, qint64 total)>;
    void send(const QNetworkRequest& request, const QByteArray& verb, const QByteArray& body,
              std::function<void(Outcome<QByteArray>)> done, CancelToken token = {},
              qint64 maxBytes = replyLimit, UploadProgress onUpload = {});

    // The server's own message in a failed reply's body; every occurrence of `secret` (and of
    // "Bearer <secret>") in it becomes "•••".
    static QString errorMessage(const QByteArray& body, const QString& secret = QString());
    // The status error of a failed reply: the message as above, the kind of error the server names
    // and, for a request refused for its length, the size of the context (llama.cpp's
    // "exceed_context_size_error" with "n_ctx", OpenAI's "context_length_exceeded").
    static RemoteError statusError(int code, const QByteArray& body, const QString& secret = QString());
    static QString redacted(const QString& text, const QString& secret);

    // The model ids the server offers, sorted.
    void models(std::function<void(Outcome<QStringList>)> done, CancelToken token = {});

    // One chat completion: the first answer's text exactly as received.
    void chat(const QString& system, const QString& user, float temperature, int maxTokens,
              std::function<void(Outcome<QString>)> done, CancelToken token = {});
    // The JSON body of a chat request.
    QByteArray chatBody(const QString& system, const QString& user, std::optional<float> temperature,
                        int maxTokens) const;

    // Transcribes one track: cuts it into parts of 300 s, uploads them one after the other and gives
    // the segments on the recording's clock (piece times + part start + offset).
    void transcribe(const QString& file, const QString& speaker, double offset,
                    const std::optional<QString>& language, std::function<void(double)> progress,
                    std::function<void(Outcome<std::vector<TranscriptSegment>>)> done,
                    CancelToken token = {});

    // Cuts `input` into AAC parts "part-<n>.m4a" of at most `seconds` in `folder` (created here).
    // Synchronous, for a background thread. Throws on failure.
    // `progress` (optional) is told the share of the input written so far, on the calling thread.
    static std::vector<Part> splitAudio(const QString& input, const QString& folder, double seconds,
                                        const std::function<void(double)>& progress = {});

    // Uploads one part and gives its pieces.
    void transcribePart(const QString& partFile, const std::optional<QString>& language,
                        const QString& format, double duration,
                        std::function<void(Outcome<std::vector<Piece>>)> done, CancelToken token = {},
                        UploadProgress onUpload = {});

    // The multipart form body. Throws when the part file cannot be read.
    static QByteArray multipartBody(const QList<Field>& fields, const QString& partFile,
                                    const QString& boundary);
    // The form's text fields for one upload.
    QList<Field> transcriptionFields(const std::optional<QString>& language, const QString& format) const;

    // The pieces of a transcription reply. Throws SesviraError when the body is not such a reply
    // (not JSON, a member of the wrong type, neither "text" nor "segments"): a reply that lost its
    // content must never pass for a silent part.
    static std::vector<Piece> parsePieces(const QByteArray& body, double duration);

    static void removeTemporaryFolder(const QString& folder);
    // "<temp>/sesvira-remote-<UUID>"; not created.
    static QString makeTemporaryFolderPath();

signals:
    void enabledChanged();
    void baseURLChanged();
    void chatModelChanged();
    void transcriptionModelChanged();
    void apiKeyChanged();
    void readinessChanged();
    void keychainErrorChanged();
    void keyLockedChanged();
    // A key write has finished (with or without success).
    void keySaved();
    // What transcriptionAbility() or chatAbility() gives may have changed.
    void abilitiesChanged();

private:
    struct TranscribeJob;
    static constexpr int maximumRedirects = 10;

    void setText(QString& field, const QString& value, const char* key, void (RemoteAI::*changed)());
    void startKeyRead();
    void takeReadKey(int error, const QString& key, const QString& errorText);
    void finishKeyRead(bool locked);
    void setKeyLocked(bool locked);
    void failLocked(const std::function<void(Outcome<QByteArray>)>& done);
    // Sends the requests that waited for the keyring; `gaveUp`: it did not answer in time.
    void releaseKeyWaiters(bool gaveUp);
    // The bearer key on a request to the server that has none yet (the key came after it was made).
    void addKey(QNetworkRequest& request) const;
    void dispatch(const QNetworkRequest& request, const QByteArray& verb, const QByteArray& body,
                  std::function<void(Outcome<QByteArray>)> done, CancelToken token, qint64 maxBytes,
                  UploadProgress onUpload, int redirectsLeft = maximumRedirects);
    void explainInterruptedPost(std::exception_ptr failure, std::function<void(Outcome<QByteArray>)> done,
                                CancelToken token);
    void setKeychainError(const QString& text);
    void saveAPIKey(const QString& key);
    void startKeyJob();
    void sendChat(const QNetworkRequest& request, const QByteArray& body, bool retried, const QString& system,
                  const QString& user, int maxTokens, std::function<void(Outcome<QString>)> done,
                  CancelToken token);
    struct Learned {
        QString address;
        QString model;
        Ability ability = Ability::unknown;
        QString reason;
    };
    Learned readLearned(const char* key) const;
    void writeLearned(const char* key, const Learned& learned);
    Ability effective(const Learned& learned, const QString& model) const;
    void learn(Learned& learned, const char* key, const QString& model, Ability ability,
               const QString& reason);
    QString addressKey() const;

    void nextPart(std::shared_ptr<TranscribeJob> job);
    void finishJob(const std::shared_ptr<TranscribeJob>& job, std::exception_ptr error);

    bool enabled_ = false;
    QString baseURL_;
    QString chatModel_;
    QString transcriptionModel_;
    QString apiKey_;
    QSettings defaults_;
    QNetworkAccessManager* session_ = nullptr;

    QString keychainService_;
    QString keychainError_;
    bool keyRead_ = false;     // the read at creation has answered
    bool keyWaitOver_ = false; // requests stopped waiting for it
    bool keyAssigned_ = false; // a key was assigned since; a late read must not replace it
    bool keyJobRunning_ = false;
    bool keyLocked_ = false;
    QTimer* keyLimit_ = nullptr;
    std::vector<std::function<void()>> keyWaiters_; // requests sent before the keyring answered
    std::optional<QString> pendingKey_;
    int deadlineLimitMs_ = 0;
    int checkLimitMs_ = checkLimitMs;
    Resolver resolver_;
    // How long the server took per second of audio on its last part (1 until it has answered).
    double secondsPerAudioSecond_ = 1.0;
    Learned transcriptionLearned_;
    Learned chatLearned_;
};

} // namespace SesviraKit
