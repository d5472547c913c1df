/*
 * Turns the segments and tokens of the lexer into the syntax tree of a template, by recursive
 * descent on two levels. TemplateParser walks the segments, builds nodes for text, output and
 * statements, and calls itself for the bodies between an opening tag and its end tag. For each tag
 * it makes an ExprParser, which reads the expressions inside. The two share one depth counter, so
 * that nested statements and nested expressions count against the same bound. Errors go through
 * fail with the line of the tag, and the code after such a call relies on it not returning.
 */
#include "Parser.h"

#include "SesviraKit/inference/jinja/Lexer.h"

#include <algorithm>
#include <utility>

namespace SesviraKit::Jinja {

namespace {

// Reads the tokens of one tag. Each level of precedence has a method that calls the next tighter
// one: or, and, not, comparisons, + and -, ~, products, signs, then filters and tests around a
// primary with its suffixes. A new operator belongs into the method of its level.
class ExprParser {
public:
    // The depth is held by reference, so its owner must outlive the parser. base_ keeps its value
    // from this moment, before any expression of the tag has raised it.
    ExprParser(std::vector<Token> tokens, int line, int& depth)
        : tokens_(std::move(tokens))
        , line_(line)
        , depth_(depth)
        , base_(depth) {}

    // Looking past the end gives the last token, the end token, so callers may look ahead without
    // checking the length. The list must not be empty.
    const Token& peek(size_t ahead = 0) const { return tokens_[std::min(pos_ + ahead, tokens_.size() - 1)]; }
    bool atEnd() const { return peek().kind == Token::Kind::end; }
    bool isOp(const char* op, size_t ahead = 0) const {
        return peek(ahead).kind == Token::Kind::op && peek(ahead).text == op;
    }
    bool isName(const char* name, size_t ahead = 0) const {
        return peek(ahead).kind == Token::Kind::name && peek(ahead).text == name;
    }
    bool takeOp(const char* op) {
        if (!isOp(op))
            return false;
        ++pos_;
        return true;
    }
    bool takeName(const char* name) {
        if (!isName(name))
            return false;
        ++pos_;
        return true;
    }
    void expectOp(const char* op) {
        if (!takeOp(op))
            fail(line_, QStringLiteral("„%1“ erwartet").arg(QString::fromLatin1(op)));
    }
    std::string expectName() {
        if (peek().kind != Token::Kind::name)
            fail(line_, QStringLiteral("ein Name erwartet"));
        return tokens_[pos_++].text;
    }
    void expectEnd() {
        if (!atEnd())
            fail(line_, QStringLiteral("unerwartetes „%1“").arg(QString::fromStdString(peek().text)));
    }

    // The condition is stored first: a if c else b has the operands c, a, b, and without an else
    // there are only two. The else part calls this method again, so a chain groups to the right: a
    // if c else (b if d else e).
    ExprPtr expression() {
        Guard guard(*this);
        ExprPtr value = orExpr();
        if (isName("if")) {
            ++pos_;
            auto e = make(Expr::Kind::conditional);
            e->args.push_back(orExpr());
            e->args.push_back(std::move(value));
            if (takeName("else"))
                e->args.push_back(expression());
            return sealed(std::move(e));
        }
        return value;
    }

    // An expression without a trailing `if` (loop iterables, where `if` filters).
    ExprPtr orExpr() {
        ExprPtr left = andExpr();
        while (takeName("or")) {
            auto e = make(Expr::Kind::logicalOr);
            e->args.push_back(std::move(left));
            e->args.push_back(andExpr());
            left = sealed(std::move(e));
        }
        return left;
    }

private:
    // Counts the levels of recursion while the parser is still on its way down, before there is a
    // node to measure. This stops input such as a long row of opening parentheses, which sealed
    // would see only on the way back.
    struct Guard {
        explicit Guard(ExprParser& p)
            : p_(p) {
            if (++p_.depth_ > maxNesting)
                fail(p_.line_,
                     QStringLiteral("die Vorlage ist tiefer als %1 Ebenen verschachtelt").arg(maxNesting));
        }
        ~Guard() { --p_.depth_; }
        ExprParser& p_;
    };

    // Leaves the operands to the caller, who passes the node through sealed once they are in
    // place. Literals and names have none and are returned as they are.
    ExprPtr make(Expr::Kind kind) {
        auto e = std::make_unique<Expr>();
        e->kind = kind;
        e->line = line_;
        return e;
    }

    // A node with all its operands: chains such as a.b.c or x|f|g or 1+1+1 nest as deep as they
    // are long, so every node counts its levels against the bound.
    ExprPtr sealed(ExprPtr e) {
        // The loops that build chains do not recurse, so Guard does not see their length; the
        // height of the operands does. With 2 statements around the expression, a chain may reach
        // height 254, and 255 fails as 257 levels. Operands added after this call would not be
        // counted.
        int height = 0;
        for (const ExprPtr& a : e->args)
            if (a)
                height = std::max(height, a->height);
        e->height = height + 1;
        if (base_ + e->height > maxNesting)
            fail(line_, QStringLiteral("die Vorlage ist tiefer als %1 Ebenen verschachtelt").arg(maxNesting));
        return e;
    }

    ExprPtr andExpr() {
        ExprPtr left = notExpr();
        while (takeName("and")) {
            auto e = make(Expr::Kind::logicalAnd);
            e->args.push_back(std::move(left));
            e->args.push_back(notExpr());
            left = sealed(std::move(e));
        }
        return left;
    }

    // Binds looser than the comparisons: not a == b negates the result of a == b. A row of nots
    // recurses here before any primary is reached, hence a guard of its own.
    ExprPtr notExpr() {
        if (takeName("not")) {
            Guard guard(*this);
            auto e = make(Expr::Kind::logicalNot);
            e->args.push_back(notExpr());
            return sealed(std::move(e));
        }
        return compare();
    }

    // The operator goes into the name of the node, the operands follow as left and right. The
    // callers pass the tree built so far as the left one, so operators of one level group from the
    // left: 8 / 4 / 2 is (8 / 4) / 2.
    ExprPtr binary(const std::string& op, ExprPtr left, ExprPtr right) {
        auto e = make(Expr::Kind::binary);
        e->name = op;
        e->args.push_back(std::move(left));
        e->args.push_back(std::move(right));
        return sealed(std::move(e));
    }

    // Comparisons chain from the left like the other operators: a < b == c is read as (a < b) ==
    // c.
    ExprPtr compare() {
        ExprPtr left = sum();
        for (;;) {
            std::string op;
            if (isOp("==") || isOp("!=") || isOp("<") || isOp(">") || isOp("<=") || isOp(">=")) {
                op = tokens_[pos_++].text;
            } else if (isName("in")) {
                ++pos_;
                // A not is taken only together with the in behind it; otherwise it is left for the
                // caller to deal with.
                op = "in";
            } else if (isName("not") && isName("in", 1)) {
                pos_ += 2;
                op = "not in";
            } else {
                return left;
            }
            left = binary(op, std::move(left), sum());
        }
    }

    ExprPtr sum() {
        ExprPtr left = concat();
        while (isOp("+") || isOp("-")) {
            const std::string op = tokens_[pos_++].text;
            left = binary(op, std::move(left), concat());
        }
        return left;
    }

    // Joining binds tighter than + and -: a + b ~ c is a + (b ~ c).
    ExprPtr concat() {
        ExprPtr left = product();
        while (takeOp("~"))
            left = binary("~", std::move(left), product());
        return left;
    }

    ExprPtr product() {
        ExprPtr left = unary();
        while (isOp("*") || isOp("/") || isOp("//") || isOp("%")) {
            const std::string op = tokens_[pos_++].text;
            left = binary(op, std::move(left), unary());
        }
        return left;
    }

    // The sign goes around the operand with its suffixes and filters: -5|abs is -(5|abs), not
    // (-5)|abs. A plus sign leaves no node in the tree.
    ExprPtr unary() {
        if (takeOp("-")) {
            Guard guard(*this);
            auto e = make(Expr::Kind::negate);
            e->args.push_back(unary());
            return sealed(std::move(e));
        }
        if (takeOp("+"))
            return unary();
        return filtered(postfix(primary()));
    }

    // Called with the opening parenthesis already taken; takes the closing one itself. args and
    // keywords grow in step, an empty keyword marking a positional argument. Callers enter the
    // subject in both lists first, so f(1, n=2) ends with the args f, 1, 2 and the keywords "",
    // "", "n". After a comma another argument must follow.
    void callArguments(Expr& e) {
        if (takeOp(")"))
            return;
        for (;;) {
            // The comparison == is a token of its own, so f(a == b) is not mistaken for a keyword
            // argument.
            if (peek().kind == Token::Kind::name && isOp("=", 1)) {
                e.keywords.push_back(tokens_[pos_].text);
                pos_ += 2;
            } else {
                e.keywords.emplace_back();
            }
            e.args.push_back(expression());
            if (takeOp(")"))
                return;
            expectOp(",");
        }
    }

    // Wraps the subject again for each filter or test, so x|f|g is g applied to the result of f.
    // Both bind tighter than arithmetic: a + b|f filters only b.
    ExprPtr filtered(ExprPtr subject) {
        for (;;) {
            if (takeOp("|")) {
                auto e = make(Expr::Kind::filter);
                e->name = expectName();
                e->args.push_back(std::move(subject));
                e->keywords.emplace_back();
                if (takeOp("("))
                    callArguments(*e);
                // Suffixes after a filter apply to its result: x|first.name reads name from what
                // first returns.
                subject = postfix(sealed(std::move(e)));
            } else if (isName("is")) {
                ++pos_;
                auto e = make(Expr::Kind::test);
                e->negated = takeName("not");
                e->name = expectName();
                e->args.push_back(std::move(subject));
                e->keywords.emplace_back();
                if (takeOp("(")) {
                    // Without parentheses a test takes only a literal as its argument, as in x is
                    // divisibleby 3. A name there is left alone, so that the and in x is defined
                    // and y continues the expression.
                    callArguments(*e);
                } else if (peek().kind == Token::Kind::string || peek().kind == Token::Kind::integer ||
                           peek().kind == Token::Kind::number) {
                    e->args.push_back(primary());
                    e->keywords.emplace_back();
                }
                subject = sealed(std::move(e));
            } else {
                return subject;
            }
        }
    }

    // Each suffix takes the tree so far as its first operand: a.b[0] is the index 0 of the
    // attribute b of a.
    ExprPtr postfix(ExprPtr subject) {
        for (;;) {
            if (takeOp(".")) {
                auto e = make(Expr::Kind::attribute);
                e->name = expectName();
                e->args.push_back(std::move(subject));
                subject = sealed(std::move(e));
            } else if (takeOp("[")) {
                Guard guard(*this);
                // The number of colons seen so far picks the slot to fill: a[1:] sets only the
                // first, a[:2] only the second and a[::-1] only the third. Slots left out stay
                // null.
                ExprPtr parts[3];
                int colons = 0;
                while (!isOp("]")) {
                    if (takeOp(":")) {
                        if (++colons > 2)
                            fail(line_, QStringLiteral("zu viele „:“ im Ausschnitt"));
                        continue;
                    }
                    // Two expressions with no colon between them, as in a[1 2], would land in the
                    // same slot.
                    if (parts[colons])
                        fail(line_, QStringLiteral("„]“ erwartet"));
                    parts[colons] = expression();
                }
                expectOp("]");
                if (colons == 0) {
                    if (!parts[0])
                        fail(line_, QStringLiteral("ein Index erwartet"));
                    auto e = make(Expr::Kind::index);
                    e->args.push_back(std::move(subject));
                    e->args.push_back(std::move(parts[0]));
                    subject = sealed(std::move(e));
                } else {
                    // A slice has four operands, the subject and three parts, with null for a part
                    // left out, so that the position tells start, end and step apart.
                    auto e = make(Expr::Kind::slice);
                    e->args.push_back(std::move(subject));
                    for (auto& part : parts)
                        e->args.push_back(std::move(part));
                    subject = sealed(std::move(e));
                }
            } else if (takeOp("(")) {
                Guard guard(*this);
                auto e = make(Expr::Kind::call);
                e->args.push_back(std::move(subject));
                e->keywords.emplace_back();
                callArguments(*e);
                subject = sealed(std::move(e));
            } else {
                return subject;
            }
        }
    }

    // The innermost level, through which parentheses, lists and dicts lead back to expression. Its
    // guard counts each of these nestings.
    ExprPtr primary() {
        Guard guard(*this);
        const Token t = peek();
        ++pos_;
        switch (t.kind) {
        case Token::Kind::integer: {
            auto e = make(Expr::Kind::literal);
            e->literal = Value::integer(t.i);
            return e;
        }
        case Token::Kind::number: {
            auto e = make(Expr::Kind::literal);
            e->literal = Value::number(t.d);
            return e;
        }
        case Token::Kind::string: {
            auto e = make(Expr::Kind::literal);
            std::string text = t.text;
            while (peek().kind == Token::Kind::string) // adjacent literals join, as in Python
                text += tokens_[pos_++].text;
            e->literal = Value::string(text);
            return e;
        }
        case Token::Kind::name: {
            // Starts as a literal and turns into a name only if the word is none of the constants,
            // so a variable called true or None cannot be reached by its plain name.
            auto e = make(Expr::Kind::literal);
            if (t.text == "true" || t.text == "True")
                e->literal = Value::boolean(true);
            else if (t.text == "false" || t.text == "False")
                e->literal = Value::boolean(false);
            else if (t.text == "none" || t.text == "None")
                e->literal = Value::none();
            else {
                e->kind = Expr::Kind::name;
                e->name = t.text;
            }
            return e;
        }
        case Token::Kind::op:
            if (t.text == "(") {
                ExprPtr inner = expression();
                // The comma makes the tuple: (a) is just a, (a,) is a list of one. The loop stops
                // at the closing parenthesis, which allows a comma after the last item.
                if (isOp(",")) { // a tuple: taken as a list
                    auto e = make(Expr::Kind::listLiteral);
                    e->args.push_back(std::move(inner));
                    while (takeOp(",") && !isOp(")"))
                        e->args.push_back(expression());
                    inner = sealed(std::move(e));
                }
                expectOp(")");
                return inner;
            }
            if (t.text == "[") {
                auto e = make(Expr::Kind::listLiteral);
                // Looking for the end first allows both [] and a comma after the last item; [1 2]
                // fails for want of a comma.
                while (!takeOp("]")) {
                    e->args.push_back(expression());
                    if (!isOp("]"))
                        expectOp(",");
                }
                return sealed(std::move(e));
            }
            if (t.text == "{") {
                // Keys and values alternate in args: {'a': 1, 'b': 2} gives 'a', 1, 'b', 2, so
                // their number is even. Keys are full expressions, not only strings.
                auto e = make(Expr::Kind::mapLiteral);
                while (!takeOp("}")) {
                    e->args.push_back(expression());
                    expectOp(":");
                    e->args.push_back(expression());
                    if (!isOp("}"))
                        expectOp(",");
                }
                return sealed(std::move(e));
            }
            break;
        case Token::Kind::end:
            fail(line_, QStringLiteral("unerwartetes Ende eines Ausdrucks"));
        }
        fail(line_, QStringLiteral("unerwartetes „%1“").arg(QString::fromStdString(t.text)));
    }

    std::vector<Token> tokens_;
    size_t pos_ = 0;
    int line_;
    // The counter of the TemplateParser, raised and lowered by the guards of both classes.
    int& depth_;
    int base_; // the statements around this expression
};

// Reads the segments in order. Nested bodies share index_, so once an inner parseBody has consumed
// its end tag, the outer one goes on right behind it.
class TemplateParser {
public:
    explicit TemplateParser(std::vector<Segment> segments)
        : segments_(std::move(segments)) {}

    // With no end keywords the body runs to the last segment. A stray endif is then an ordinary
    // keyword to parseBody and fails in statement as unknown.
    Body parseAll() {
        std::string ended;
        Body body = parseBody({}, ended);
        return body;
    }

private:
    // One level for each statement, held while its bodies are parsed, so the expressions within
    // start from the raised count.
    struct Guard {
        explicit Guard(TemplateParser& p, int line)
            : p_(p) {
            if (++p_.depth_ > maxNesting)
                fail(line,
                     QStringLiteral("die Vorlage ist tiefer als %1 Ebenen verschachtelt").arg(maxNesting));
        }
        ~Guard() { --p_.depth_; }
        TemplateParser& p_;
    };

    // Parses nodes until one of `ends` (a statement keyword); `ended` names it. The parser of that
    // statement is left in `tail_` for its remaining tokens.
    Body parseBody(const std::vector<std::string>& ends, std::string& ended) {
        Body body;
        while (index_ < segments_.size()) {
            // The reference stays valid through the nested calls below, since segments_ is not
            // changed after construction.
            const Segment& seg = segments_[index_++];
            if (seg.kind == Segment::Kind::text) {
                auto n = std::make_unique<Node>();
                n->kind = Node::Kind::text;
                n->text = seg.content;
                n->line = seg.line;
                body.push_back(std::move(n));
                continue;
            }
            // Made on the heap so that it can be handed to tail_ as it is. It takes the current
            // depth as its base, with the statements around this tag included.
            auto parser = std::make_unique<ExprParser>(tokenize(seg.content, seg.line), seg.line, depth_);
            if (seg.kind == Segment::Kind::output) {
                auto n = std::make_unique<Node>();
                n->kind = Node::Kind::output;
                n->line = seg.line;
                n->expr = parser->expression();
                parser->expectEnd();
                body.push_back(std::move(n));
                continue;
            }
            const std::string keyword = parser->expectName();
            // Checked before statement gets the keyword, which would reject words such as else or
            // endif as unknown. The next end tag replaces tail_, so a caller has to finish with it
            // before parsing another body.
            if (std::find(ends.begin(), ends.end(), keyword) != ends.end()) {
                ended = keyword;
                tail_ = std::move(parser);
                return body;
            }
            body.push_back(statement(keyword, *parser, seg.line));
        }
        // The error names the last of the ends, so the keyword that closes the statement has to
        // stand last in the list: for an if it reports endif, not elif.
        if (!ends.empty())
            fail(segments_.empty() ? 1 : segments_.back().line,
                 QStringLiteral("„%1“ fehlt").arg(QString::fromStdString(ends.back())));
        return body;
    }

    // Gets the parser of the opening tag, with the keyword already taken. Each kind of statement
    // reads the rest of that tag and checks its end before it parses a body.
    std::unique_ptr<Node> statement(const std::string& keyword, ExprParser& p, int line) {
        Guard guard(*this, line);
        auto n = std::make_unique<Node>();
        n->line = line;
        if (keyword == "if") {
            n->kind = Node::Kind::conditional;
            ExprPtr condition = p.expression();
            p.expectEnd();
            // An elif goes round this loop instead of recursing, so a long chain adds no levels.
            // For if a, elif b, else, the branches become a and b with their bodies, and the else
            // body goes into otherwise.
            for (;;) {
                std::string ended;
                Body branch = parseBody({"elif", "else", "endif"}, ended);
                n->branches.emplace_back(std::move(condition), std::move(branch));
                if (ended == "elif") {
                    condition = tail_->expression();
                    tail_->expectEnd();
                    continue;
                }
                tail_->expectEnd();
                if (ended == "else") {
                    n->otherwise = parseBody({"endif"}, ended);
                    tail_->expectEnd();
                }
                return n;
            }
        }
        if (keyword == "for") {
            n->kind = Node::Kind::loop;
            n->targets.push_back(p.expectName());
            while (p.takeOp(","))
                n->targets.push_back(p.expectName());
            if (!p.takeName("in"))
                fail(line, QStringLiteral("„in“ erwartet"));
            // orExpr stops before an if, which then begins the filter; expression would take it as
            // the start of a conditional.
            n->expr = p.orExpr();
            if (p.takeName("if"))
                n->filter = p.orExpr();
            p.takeName("recursive");
            p.expectEnd();
            std::string ended;
            // Only the body counts as inside the loop. The count is lowered again before the else
            // part, so a break there belongs to a loop further out or is an error.
            ++loops_;
            n->body = parseBody({"else", "endfor"}, ended);
            --loops_;
            tail_->expectEnd();
            if (ended == "else") {
                n->otherwise = parseBody({"endfor"}, ended);
                tail_->expectEnd();
            }
            return n;
        }
        if (keyword == "set") {
            n->targets.push_back(p.expectName());
            if (p.takeOp("."))
                n->attribute = p.expectName();
            while (p.takeOp(","))
                n->targets.push_back(p.expectName());
            // What follows the targets decides the form: with = the value is an expression in the
            // tag, without it the body up to endset supplies it.
            if (p.takeOp("=")) {
                n->kind = Node::Kind::assign;
                n->expr = p.expression();
                p.expectEnd();
                return n;
            }
            p.expectEnd();
            n->kind = Node::Kind::assignBlock;
            std::string ended;
            n->body = parseBody({"endset"}, ended);
            tail_->expectEnd();
            return n;
        }
        if (keyword == "macro") {
            n->kind = Node::Kind::macro;
            n->targets.push_back(p.expectName());
            p.expectOp("(");
            // A parameter without a default keeps a null fallback. The closing parenthesis is
            // looked for first, so an empty list and a comma after the last parameter are both
            // accepted.
            while (!p.takeOp(")")) {
                std::string name = p.expectName();
                ExprPtr fallback;
                if (p.takeOp("="))
                    fallback = p.expression();
                n->params.emplace_back(std::move(name), std::move(fallback));
                if (!p.isOp(")"))
                    p.expectOp(",");
            }
            p.expectEnd();
            std::string ended;
            // A macro's body runs where it is called, outside the loops around its definition.
            const int loops = std::exchange(loops_, 0);
            n->body = parseBody({"endmacro"}, ended);
            loops_ = loops;
            tail_->expectEnd();
            return n;
        }
        if (keyword == "break" || keyword == "continue") {
            // Outside a loop it would end the whole render without a word.
            if (loops_ == 0)
                fail(line, QStringLiteral("„%1“ steht außerhalb einer Schleife")
                               .arg(QString::fromStdString(keyword)));
            p.expectEnd();
            n->kind = keyword == "break" ? Node::Kind::loopBreak : Node::Kind::loopContinue;
            return n;
        }
        if (keyword == "include" || keyword == "import" || keyword == "from" || keyword == "extends")
            fail(line, QStringLiteral("„%1“ ist in Chat-Vorlagen nicht erlaubt")
                           .arg(QString::fromStdString(keyword)));
        fail(line, QStringLiteral("unbekannte Anweisung „%1“").arg(QString::fromStdString(keyword)));
    }

    std::vector<Segment> segments_;
    size_t index_ = 0;
    int depth_ = 0;
    int loops_ = 0; // loop bodies around the statement being parsed
    // The parser of the latest end tag, null until there is one. It holds a reference to depth_.
    std::unique_ptr<ExprParser> tail_;
};

} // namespace

// The source is split completely before parsing starts, so a tag left open near the end is
// reported ahead of a syntax error further up. Tokens are made tag by tag while parsing.
Body parse(const std::string& source) {
    return TemplateParser(splitTemplate(source)).parseAll();
}

} // namespace SesviraKit::Jinja
