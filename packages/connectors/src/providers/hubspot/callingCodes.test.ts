import { callingCodeLength, nationalNumber } from './callingCodes';

describe('country calling codes', () => {
  it.each([
    ['+12025550143', '2025550143'],
    ['+74951234567', '4951234567'],
    ['+4930123456', '30123456'],
    ['+441234567890', '1234567890'],
    ['+2349012345678', '9012345678'],
    ['+35312345678', '12345678'],
    ['+4231234567', '1234567'],
    ['+8613812345678', '13812345678'],
    ['+85212345678', '12345678'],
    ['+97212345678', '12345678'],
    ['+99512345678', '12345678'],
    ['+88212345678', '12345678'],
  ])('%s has the national number %s', (international, national) => {
    expect(nationalNumber(international)).toBe(national);
  });

  it('is a prefix-free code for every leading digit pair', () => {
    for (let pair = 10; pair <= 99; pair += 1) {
      const length = callingCodeLength(`${pair}0000000`);
      for (let third = 0; third <= 9; third += 1) expect(callingCodeLength(`${pair}${third}000000`)).toBe(length);
    }
  });
});
