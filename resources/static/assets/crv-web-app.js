// Stand-in for the browser application's main script: reads its configuration
// from the page and shows that the local server answered.
(function () {
  var meta = document.querySelector('meta[name="crv-web-app/config/environment"]');
  var config = meta ? JSON.parse(decodeURIComponent(meta.content.replace(/\+/g, ' '))) : {};
  var out = document.getElementById('status');
  if (out) out.textContent = 'Corvane is running at ' + (config.api_endpoint || window.location.origin);
})();
