/*
 * Holds two constant tables that pair an HTML entity's text with the code unit it stands for, and
 * offers them to other code as read-only spans. The short table has the markup characters and a
 * set of Latin, spacing and punctuation signs; the long one has all of those and adds Latin-1 from
 * 160 to 255, Greek letters, arrows and mathematical signs. Both run in ascending order of code
 * unit, and the build stops if an edit breaks that order. Nothing here is computed or changed at
 * run time, so the tables can be read from several threads without a lock.
 */
#include <algorithm>
#include <array>

#include "app/data/records/html_text.h"

namespace app {

namespace {

// Compares the code unit alone and ignores the entity text. It is constexpr so that the order
// check below can run during compilation.
constexpr bool byUnit(const HTMLEntity& a, const HTMLEntity& b) { return a.unit < b.unit; }

// A character missing here has no entity in this table: 233 falls in the gap between 62 and 338
// and is not found, while the long table gives &eacute; for it. The size is written out, so a new
// entry needs the count raised too. A count set too high leaves a last entry with unit 0, which
// the order check rejects because 0 follows 8364.
constexpr std::array<HTMLEntity, 33> kEscapeEntries{{
    {"&quot;", 34},     {"&amp;", 38},      {"&apos;", 39},    {"&lt;", 60},       {"&gt;", 62},
    {"&OElig;", 338},   {"&oelig;", 339},   {"&Scaron;", 352}, {"&scaron;", 353},  {"&Yuml;", 376},
    {"&circ;", 710},    {"&tilde;", 732},   {"&ensp;", 8194},  {"&emsp;", 8195},   {"&thinsp;", 8201},
    {"&zwnj;", 8204},   {"&zwj;", 8205},    {"&lrm;", 8206},   {"&rlm;", 8207},    {"&ndash;", 8211},
    {"&mdash;", 8212},  {"&lsquo;", 8216},  {"&rsquo;", 8217}, {"&sbquo;", 8218},  {"&ldquo;", 8220},
    {"&rdquo;", 8221},  {"&bdquo;", 8222},  {"&dagger;", 8224}, {"&Dagger;", 8225}, {"&permil;", 8240},
    {"&lsaquo;", 8249}, {"&rsaquo;", 8250}, {"&euro;", 8364},
}};

// Entity names are case-sensitive: &dagger; is 8224 and &Dagger; is 8225. Entries are placed by
// number and not by name, so a search by name cannot be a binary one. &lang; and &rang; have their
// HTML 4 values, 9001 and 9002; HTML5 gives those names to 10216 and 10217.
constexpr std::array<HTMLEntity, 253> kAsciiEscapeEntries{{
    {"&quot;", 34}, {"&amp;", 38}, {"&apos;", 39}, {"&lt;", 60}, {"&gt;", 62},
    {"&nbsp;", 160}, {"&iexcl;", 161}, {"&cent;", 162}, {"&pound;", 163}, {"&curren;", 164},
    {"&yen;", 165}, {"&brvbar;", 166}, {"&sect;", 167}, {"&uml;", 168}, {"&copy;", 169},
    {"&ordf;", 170}, {"&laquo;", 171}, {"&not;", 172}, {"&shy;", 173}, {"&reg;", 174},
    {"&macr;", 175}, {"&deg;", 176}, {"&plusmn;", 177}, {"&sup2;", 178}, {"&sup3;", 179},
    {"&acute;", 180}, {"&micro;", 181}, {"&para;", 182}, {"&middot;", 183}, {"&cedil;", 184},
    {"&sup1;", 185}, {"&ordm;", 186}, {"&raquo;", 187}, {"&frac14;", 188}, {"&frac12;", 189},
    {"&frac34;", 190}, {"&iquest;", 191}, {"&Agrave;", 192}, {"&Aacute;", 193}, {"&Acirc;", 194},
    {"&Atilde;", 195}, {"&Auml;", 196}, {"&Aring;", 197}, {"&AElig;", 198}, {"&Ccedil;", 199},
    {"&Egrave;", 200}, {"&Eacute;", 201}, {"&Ecirc;", 202}, {"&Euml;", 203}, {"&Igrave;", 204},
    {"&Iacute;", 205}, {"&Icirc;", 206}, {"&Iuml;", 207}, {"&ETH;", 208}, {"&Ntilde;", 209},
    {"&Ograve;", 210}, {"&Oacute;", 211}, {"&Ocirc;", 212}, {"&Otilde;", 213}, {"&Ouml;", 214},
    {"&times;", 215}, {"&Oslash;", 216}, {"&Ugrave;", 217}, {"&Uacute;", 218}, {"&Ucirc;", 219},
    {"&Uuml;", 220}, {"&Yacute;", 221}, {"&THORN;", 222}, {"&szlig;", 223}, {"&agrave;", 224},
    {"&aacute;", 225}, {"&acirc;", 226}, {"&atilde;", 227}, {"&auml;", 228}, {"&aring;", 229},
    {"&aelig;", 230}, {"&ccedil;", 231}, {"&egrave;", 232}, {"&eacute;", 233}, {"&ecirc;", 234},
    {"&euml;", 235}, {"&igrave;", 236}, {"&iacute;", 237}, {"&icirc;", 238}, {"&iuml;", 239},
    {"&eth;", 240}, {"&ntilde;", 241}, {"&ograve;", 242}, {"&oacute;", 243}, {"&ocirc;", 244},
    {"&otilde;", 245}, {"&ouml;", 246}, {"&divide;", 247}, {"&oslash;", 248}, {"&ugrave;", 249},
    {"&uacute;", 250}, {"&ucirc;", 251}, {"&uuml;", 252}, {"&yacute;", 253}, {"&thorn;", 254},
    {"&yuml;", 255}, {"&OElig;", 338}, {"&oelig;", 339}, {"&Scaron;", 352}, {"&scaron;", 353},
    {"&Yuml;", 376}, {"&fnof;", 402}, {"&circ;", 710}, {"&tilde;", 732}, {"&Alpha;", 913},
    {"&Beta;", 914}, {"&Gamma;", 915}, {"&Delta;", 916}, {"&Epsilon;", 917}, {"&Zeta;", 918},
    {"&Eta;", 919}, {"&Theta;", 920}, {"&Iota;", 921}, {"&Kappa;", 922}, {"&Lambda;", 923},
    {"&Mu;", 924}, {"&Nu;", 925}, {"&Xi;", 926}, {"&Omicron;", 927}, {"&Pi;", 928},
    {"&Rho;", 929}, {"&Sigma;", 931}, {"&Tau;", 932}, {"&Upsilon;", 933}, {"&Phi;", 934},
    {"&Chi;", 935}, {"&Psi;", 936}, {"&Omega;", 937}, {"&alpha;", 945}, {"&beta;", 946},
    {"&gamma;", 947}, {"&delta;", 948}, {"&epsilon;", 949}, {"&zeta;", 950}, {"&eta;", 951},
    {"&theta;", 952}, {"&iota;", 953}, {"&kappa;", 954}, {"&lambda;", 955}, {"&mu;", 956},
    {"&nu;", 957}, {"&xi;", 958}, {"&omicron;", 959}, {"&pi;", 960}, {"&rho;", 961},
    {"&sigmaf;", 962}, {"&sigma;", 963}, {"&tau;", 964}, {"&upsilon;", 965}, {"&phi;", 966},
    {"&chi;", 967}, {"&psi;", 968}, {"&omega;", 969}, {"&thetasym;", 977}, {"&upsih;", 978},
    {"&piv;", 982}, {"&ensp;", 8194}, {"&emsp;", 8195}, {"&thinsp;", 8201}, {"&zwnj;", 8204},
    {"&zwj;", 8205}, {"&lrm;", 8206}, {"&rlm;", 8207}, {"&ndash;", 8211}, {"&mdash;", 8212},
    {"&lsquo;", 8216}, {"&rsquo;", 8217}, {"&sbquo;", 8218}, {"&ldquo;", 8220}, {"&rdquo;", 8221},
    {"&bdquo;", 8222}, {"&dagger;", 8224}, {"&Dagger;", 8225}, {"&bull;", 8226}, {"&hellip;", 8230},
    {"&permil;", 8240}, {"&prime;", 8242}, {"&Prime;", 8243}, {"&lsaquo;", 8249}, {"&rsaquo;", 8250},
    {"&oline;", 8254}, {"&frasl;", 8260}, {"&euro;", 8364}, {"&image;", 8465}, {"&weierp;", 8472},
    {"&real;", 8476}, {"&trade;", 8482}, {"&alefsym;", 8501}, {"&larr;", 8592}, {"&uarr;", 8593},
    {"&rarr;", 8594}, {"&darr;", 8595}, {"&harr;", 8596}, {"&crarr;", 8629}, {"&lArr;", 8656},
    {"&uArr;", 8657}, {"&rArr;", 8658}, {"&dArr;", 8659}, {"&hArr;", 8660}, {"&forall;", 8704},
    {"&part;", 8706}, {"&exist;", 8707}, {"&empty;", 8709}, {"&nabla;", 8711}, {"&isin;", 8712},
    {"&notin;", 8713}, {"&ni;", 8715}, {"&prod;", 8719}, {"&sum;", 8721}, {"&minus;", 8722},
    {"&lowast;", 8727}, {"&radic;", 8730}, {"&prop;", 8733}, {"&infin;", 8734}, {"&ang;", 8736},
    {"&and;", 8743}, {"&or;", 8744}, {"&cap;", 8745}, {"&cup;", 8746}, {"&int;", 8747},
    {"&there4;", 8756}, {"&sim;", 8764}, {"&cong;", 8773}, {"&asymp;", 8776}, {"&ne;", 8800},
    {"&equiv;", 8801}, {"&le;", 8804}, {"&ge;", 8805}, {"&sub;", 8834}, {"&sup;", 8835},
    {"&nsub;", 8836}, {"&sube;", 8838}, {"&supe;", 8839}, {"&oplus;", 8853}, {"&otimes;", 8855},
    {"&perp;", 8869}, {"&sdot;", 8901}, {"&lceil;", 8968}, {"&rceil;", 8969}, {"&lfloor;", 8970},
    {"&rfloor;", 8971}, {"&lang;", 9001}, {"&rang;", 9002}, {"&loz;", 9674}, {"&spades;", 9824},
    {"&clubs;", 9827}, {"&hearts;", 9829}, {"&diams;", 9830},
}};

// Escaping finds entries by binary search on the code unit.
static_assert(std::is_sorted(kEscapeEntries.begin(), kEscapeEntries.end(), byUnit));
// Looks for a neighbouring pair that does not strictly rise, and passes when there is none. This
// is stricter than is_sorted, which accepts equal neighbours: two entries for 39 would pass there
// but fail here. Gaps are fine, such as 929 followed by 931.
static_assert(std::adjacent_find(kAsciiEscapeEntries.begin(), kAsciiEscapeEntries.end(),
                                 [](const HTMLEntity& a, const HTMLEntity& b) { return !(a.unit < b.unit); }) ==
              kAsciiEscapeEntries.end());

}  // namespace

// The span refers to the array and copies nothing; the array has static storage, so the view stays
// valid for the whole run.
const std::span<const HTMLEntity> kHTMLEscapeTable{kEscapeEntries};
// Its length follows the array's, so a reader should take the size from the span and not write 253
// again.
const std::span<const HTMLEntity> kHTMLAsciiEscapeTable{kAsciiEscapeEntries};

}  // namespace app
