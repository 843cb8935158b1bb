import QtQuick
import QtTest
import Kalvento.L10n

// A page with a fixed, an argument, a plural and a bare-key text, bound once:
// each change of the interface locale rebuilds every text in place.
TestCase {
    id: testCase
    name: "L10n"

    Item {
        id: page
        Text { id: fixed; text: L10n.add }
        Text { id: argument; text: L10n.portTip(L10n.port) }
        Text { id: plural; text: L10n.minutesAgo(count) ; property int count: 3 }
        Text { id: label; text: L10n.label("proxies") }
    }

    function test_textsFollowTheLocale() {
        const items = [fixed, argument, plural, label]
        L10n.locale = "en"
        compare(L10n.currentLocale, "en")
        compare(fixed.text, "Add")
        compare(argument.text, "Port must be between 1024 and 49151")
        compare(plural.text, "3 minutes ago")
        compare(label.text, "Nodes")

        L10n.locale = "ru_RU"
        compare(L10n.currentLocale, "ru")
        compare(fixed.text, "Добавить")
        compare(argument.text, "Порт должен быть числом от 1024 до 49151")
        compare(plural.text, "3 минуты назад")
        compare(label.text, "Узлы")
        plural.count = 5
        compare(plural.text, "5 минут назад")

        // Traditional Chinese of Taiwan resolves to Simplified Chinese.
        L10n.locale = "zh_Hant_TW"
        compare(L10n.currentLocale, "zh_CN")
        compare(fixed.text, "添加")
        compare(argument.text, "端口 必须在 1024 到 49151 之间")
        compare(plural.text, "5 分钟前")
        compare(label.text, "节点")

        // The same items throughout: rebuilt in place, not made anew.
        compare([fixed, argument, plural, label], items)
        compare(page.children.length, 4)
    }

    function test_aLocaleOutsideTheFourResolvesToEnglish() {
        L10n.locale = "de_DE"
        compare(L10n.currentLocale, "en")
        compare(fixed.text, "Add")
        compare(L10n.label("noSuchPage"), "noSuchPage")
    }
}
