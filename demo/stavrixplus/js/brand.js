// Brand defaults of the demo app; an install may override them.
window.APP_BRAND = { name: "Stavrix+", logo: "defaults/icon-192.png" };
