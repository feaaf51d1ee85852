import QtQuick
import QtTest
import Tessaline.Ui

TestCase {
    name: "Smoke"
    function test_loads() { verify(true) }
}
